// Pitwire: the bridge from the simulator's telemetry to race timing and scoring clients.
#include "app/main_window.h"
#include "headless/command_line.h"
#include "headless/headless_run.h"
#include "util/korrin_utils.h"
#include "util/platform.h"
#include "util/shutdown_signals.h"

#include <QApplication>

#include <clocale>
#include <cstdlib>
#include <iostream>

int main(int argc, char** argv) {
    using namespace pitwire;
    util::printUtf8();
    const headless::CommandLine c = headless::parseCommandLine(util::commandLineArguments(argc, argv), true);
    if (!c.error.empty()) {
        std::cerr << "pitwire: " << c.error << "\n" << headless::usage("pitwire", true);
        return 2;
    }
    if (c.help) {
        std::cout << headless::usage("pitwire", true);
        return 0;
    }
    if (c.version) {
        std::cout << "pitwire " << util::GetFileVersionString(util::currentExecutablePath()) << std::endl;
        return 0;
    }
    // Without a display, as with --headless, the same engine runs with no window at all.
    if (c.headless || (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")))
        return headless::runHeadless(c.options, std::cout, c.console);

    QApplication app(argc, argv);
    // Qt takes the C library's locale from the host; numbers stay in the C form whatever
    // the host's decimal separator (every number the program writes is made without the
    // locale anyway, this keeps any other library from taking a comma).
    std::setlocale(LC_NUMERIC, "C");
    const engine::EngineOptions o = engine::withDefaults(c.options);
    std::cout << "Pitwire settings file: " << o.settingsPath << "\n"
              << "Pitwire logs folder: " << o.logsDir << "\n"
              << "Pitwire telemetry block: " << (o.blockFile.empty() ? o.blockName : o.blockFile) << std::endl;
    app::TfrmiRacing window(o);
    // The debug lines on the terminal too, for an operator who started it from one.
    headless::LinePrinter printer(std::cout);
    window.engine().addObserver(&printer);
    // The browser console, on the engine's loop: the same controls from other PCs.
    console::ConsoleServer console(window.engine(), c.console);
    // Every way of ending closes the window normally, so the close sequence runs.
    util::ShutdownSignals stopSignals(
        [&window](const std::string&) { QMetaObject::invokeMethod(&window, [&window] { window.close(); }); });
    std::cout << "Pitwire window open: closing it, Ctrl-C or SIGTERM ends the program." << std::endl;
    window.show();
    window.activateWindow();
    const int rc = app.exec();
    stopSignals.closed();
    window.engine().removeObserver(&printer);
    return rc;
}
