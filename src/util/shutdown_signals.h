#pragma once
// The ways a user or the system asks the program to end: on POSIX SIGINT, SIGTERM and
// SIGHUP (a closed terminal); on Windows Ctrl-C, Ctrl-Break, the console window closed,
// logoff and shutdown. Each runs the same close sequence. One implementation per host:
// shutdown_signals_posix.cpp, shutdown_signals_win.cpp.
#include <functional>
#include <memory>
#include <string>

namespace pitwire::util {

class ShutdownSignals {
public:
    // `request` runs on a thread of this object's (never inside a signal handler) with the
    // name of what asked, e.g. "SIGTERM" or "console closed"; it should start the close
    // sequence and return. Only one object may exist at a time.
    explicit ShutdownSignals(std::function<void(const std::string& what)> request);
    ~ShutdownSignals();
    ShutdownSignals(const ShutdownSignals&) = delete;
    ShutdownSignals& operator=(const ShutdownSignals&) = delete;

    // The close sequence has run. On Windows the system ends the process as soon as a
    // console-close, logoff or shutdown notification returns, so that notification waits
    // for this (a few seconds at most).
    void closed();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace pitwire::util
