// Console control events: Ctrl-C, Ctrl-Break, the console closed, logoff and shutdown.
// The system calls the handler on a thread of its own; for the last three it ends the
// process as soon as the handler returns, so the handler waits for the close sequence.
#include "util/shutdown_signals.h"

#include <windows.h>

#include <functional>
#include <mutex>

namespace pitwire::util {

namespace {
std::mutex g_mutex;
std::function<void(const std::string&)> g_request;
HANDLE g_closed = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
    const char* what = "console event";
    bool wait = false;
    switch (type) {
    case CTRL_C_EVENT:
        what = "Ctrl-C";
        break;
    case CTRL_BREAK_EVENT:
        what = "Ctrl-Break";
        break;
    case CTRL_CLOSE_EVENT:
        what = "console closed";
        wait = true;
        break;
    case CTRL_LOGOFF_EVENT:
        what = "logoff";
        wait = true;
        break;
    case CTRL_SHUTDOWN_EVENT:
        what = "shutdown";
        wait = true;
        break;
    default:
        return FALSE;
    }
    std::function<void(const std::string&)> request;
    {
        std::lock_guard<std::mutex> g(g_mutex);
        request = g_request;
    }
    if (request) request(what);
    // The system allows about five seconds before it ends the process anyway.
    if (wait && g_closed) WaitForSingleObject(g_closed, 4500);
    return TRUE;
}
} // namespace

struct ShutdownSignals::Impl {};

ShutdownSignals::ShutdownSignals(std::function<void(const std::string&)> request) : m_impl(std::make_unique<Impl>()) {
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_request = std::move(request);
    }
    g_closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

ShutdownSignals::~ShutdownSignals() {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard<std::mutex> g(g_mutex);
    g_request = nullptr;
    // The event stays: a handler still waiting on it must find it open.
}

void ShutdownSignals::closed() {
    if (g_closed) SetEvent(g_closed);
}

} // namespace pitwire::util
