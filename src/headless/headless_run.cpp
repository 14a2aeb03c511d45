#include "headless/headless_run.h"

#include "engine/front_end.h"
#include "util/ini_file.h"
#include "util/korrin_utils.h"
#include "util/platform.h"
#include "util/shutdown_signals.h"

#include <mutex>

namespace pitwire::headless {

void LinePrinter::print(const std::string& line) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_out << line << std::endl;
}

int runHeadless(engine::EngineOptions options, std::ostream& out, console::ConsoleOptions consoleOptions) {
    options.headless = true;
    options.autoStart = true;
    if (options.statusLineSeconds <= 0) options.statusLineSeconds = 10;
    // The settings file the window keeps, beside the program, whatever the program's name.
    if (options.settingsPath.empty()) {
        if (options.programPath.empty()) options.programPath = util::currentExecutablePath();
        options.settingsPath = util::pathToUtf8(util::pathFromUtf8(options.programPath).parent_path() / "pitwire.ini");
    }
    options = engine::withDefaults(options);
    out << "Pitwire settings file: " << options.settingsPath << "\n"
        << "Pitwire logs folder: " << options.logsDir << "\n"
        << "Pitwire telemetry block: " << (options.blockFile.empty() ? options.blockName : options.blockFile)
        << std::endl;
    // The keys the window stores; the engine stores what an operator changes.
    std::vector<std::string> notes;
    const engine::ControlValues controls =
        engine::readControlValues(util::IniFile(options.settingsPath), engine::ControlValues{}, &notes);
    const std::unique_ptr<engine::FrontEnd> e = engine::makeEngine(options, controls);
    LinePrinter printer(out);
    e->addObserver(&printer);
    for (const std::string& n : notes) e->debug(n);
    // The browser console, on the engine's loop; it says where it is. Started from the
    // desktop, the program has nothing to show but its text: the console opens in the
    // browser (OpenBrowser).
    if (!consoleOptions.openBrowser && util::startedFromDesktop())
        consoleOptions.openBrowser = [&e](const std::string& url) {
            std::string why;
            if (!util::openInDefaultBrowser(url, &why))
                e->debug("Console: the browser did not open (" + why + "); open " + url + " in one.");
        };
    console::ConsoleServer console(*e, consoleOptions);
    std::once_flag closing;
    util::ShutdownSignals signals([&e, &closing](const std::string& what) {
        std::call_once(closing, [&] {
            e->debug("Closing (" + what + ").");
            e->command(engine::Command::of(engine::Command::Kind::Close));
            e->stopLoop();
        });
    });
    e->command(engine::Command::of(engine::Command::Kind::Start));
    e->command(engine::Command::of(engine::Command::Kind::Activate));
    e->runLoop();
    signals.closed();
    return 0;
}

} // namespace pitwire::headless
