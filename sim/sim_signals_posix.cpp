/*
 * Turns SIGUSR1 into a store to the caller's atomic flag and nothing more.
 */
#include "sim_signals.h"

#include <csignal>

namespace pitwire::sim {

const char* const kNewSessionSignalHelp = " (also on SIGUSR1)";
const char* const kMoreHelp = "More in docs/SIMULATOR.md.";

namespace {
std::atomic<bool>* g_flag = nullptr;
void onUsr1(int) {
    if (g_flag) g_flag->store(true);
}
} // namespace

void installNewSessionSignal(std::atomic<bool>& flag) {
    // Set before the handler goes in; the flag must live as long as signals can arrive.
    g_flag = &flag;
    std::signal(SIGUSR1, onUsr1);
}

void watchStopRequest(const std::string&, std::atomic<bool>&) {}

} // namespace pitwire::sim
