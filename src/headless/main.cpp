// pitwire-headless: the bridge without a window, for a console or a service.
#include "headless/command_line.h"
#include "headless/headless_run.h"
#include "util/korrin_utils.h"

#include <iostream>

int main(int argc, char** argv) {
    using namespace pitwire;
    const headless::CommandLine c = headless::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), false);
    if (!c.error.empty()) {
        std::cerr << "pitwire-headless: " << c.error << "\n" << headless::usage("pitwire-headless", false);
        return 2;
    }
    if (c.help) {
        std::cout << headless::usage("pitwire-headless", false);
        return 0;
    }
    if (c.version) {
        std::cout << "pitwire-headless " << util::GetFileVersionString(util::currentExecutablePath()) << std::endl;
        return 0;
    }
    return headless::runHeadless(c.options, std::cout, c.console);
}
