// pitwire-headless: the bridge without a window, for a console or a service.
#include "headless/command_line.h"
#include "headless/headless_run.h"
#include "util/korrin_utils.h"
#include "util/platform.h"

#include <filesystem>
#include <iostream>

int main(int argc, char** argv) {
    using namespace pitwire;
    util::printUtf8();
    // Its own name in its messages: "pitwire" in the Windows download, "pitwire-headless" here.
    std::string name = util::pathToUtf8(util::pathFromUtf8(util::currentExecutablePath()).stem());
    if (name.empty()) name = "pitwire-headless";
    const headless::CommandLine c = headless::parseCommandLine(util::commandLineArguments(argc, argv), false);
    if (!c.error.empty()) {
        std::cerr << name << ": " << c.error << "\n" << headless::usage(name, false);
        return 2;
    }
    if (c.help) {
        std::cout << headless::usage(name, false);
        return 0;
    }
    if (c.version) {
        std::cout << name << " " << util::GetFileVersionString(util::currentExecutablePath()) << std::endl;
        return 0;
    }
    return headless::runHeadless(c.options, std::cout, c.console);
}
