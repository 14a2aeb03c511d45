// Pitwire: the bridge from the simulator's telemetry to race timing and scoring clients.
#include "app/main_window.h"

#include <QApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {
int g_signalPipe[2] = {-1, -1};

void onSignal(int) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &b, 1);
}

void usage() {
    std::cout << "usage: pitwire [--headless] [--block-name NAME] [--block-file FILE] [--settings FILE] [--logs DIR]\n";
}
} // namespace

int main(int argc, char** argv) {
    pitwire::app::AppOptions opt;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "pitwire: " << a << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--headless") opt.headless = true;
        else if (a == "--block-name") opt.blockName = value();
        else if (a == "--block-file") opt.blockFile = value();
        else if (a == "--settings") opt.settingsPath = value();
        else if (a == "--logs") opt.logsDir = value();
        else if (a == "--help" || a == "-h") {
            usage();
            return 0;
        } else if (a.rfind("-platform", 0) == 0 || a.rfind("--platform", 0) == 0) {
            ++i; // Qt's own option
        } else {
            std::cerr << "pitwire: unknown option " << a << "\n";
            usage();
            return 2;
        }
    }
    // Without any display the same window runs offscreen.
    if (!opt.headless && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) opt.headless = true;
    if (opt.headless) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);

    QApplication app(argc, argv);
    opt = pitwire::app::withDefaults(opt);
    std::cout << "Pitwire " << "settings file: " << opt.settingsPath << "\n"
              << "Pitwire logs folder: " << opt.logsDir << "\n"
              << "Pitwire telemetry block: " << (opt.blockFile.empty() ? opt.blockName : opt.blockFile) << std::endl;

    pitwire::app::TfrmiRacing window(opt);

    // SIGINT and SIGTERM close the window normally, so the close sequence runs.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) == 0) {
        auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &window, [&] {
            char b;
            [[maybe_unused]] ssize_t n = ::read(g_signalPipe[0], &b, 1);
            window.close();
        });
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
    }
    window.show();
    window.activateWindow();
    return app.exec();
}
