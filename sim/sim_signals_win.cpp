/*
 * Turns a named Windows event into a stop flag: a detached thread sleeps on the event and then
 * sets the flag.
 */
#include "sim_signals.h"

#include <windows.h>

#include <thread>

namespace pitwire::sim {

void installNewSessionSignal(std::atomic<bool>&) {}

const char* const kNewSessionSignalHelp = "";
const char* const kMoreHelp = "More in README.txt beside the program.";

void watchStopRequest(const std::string& blockName, std::atomic<bool>& stop) {
    const std::string name = "pitwire-sim-stop-" + blockName;
    const int n = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
    // n counts the ending zero, which the wide string's length leaves out.
    std::wstring w(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, w.data(), n);
    HANDLE ev = CreateEventW(nullptr, TRUE, FALSE, w.c_str());
    if (!ev) return;
    // stop is held by reference and must outlive this thread.
    std::thread([ev, &stop] {
        WaitForSingleObject(ev, INFINITE);
        stop = true;
    }).detach();
}

} // namespace pitwire::sim
