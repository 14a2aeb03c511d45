#pragma once
// A signal that starts a new session in a running stand-in (SIGUSR1 where the host has
// one; on Windows there is none and --new-session-at does the same).
#include <atomic>
#include <string>

namespace pitwire::sim {

void installNewSessionSignal(std::atomic<bool>& flag);
// For the help text: how else a new session starts on this host (" (also on SIGUSR1)", or
// nothing), and where more is written.
extern const char* const kNewSessionSignalHelp;
extern const char* const kMoreHelp;

// Where a console's Ctrl-C cannot reach the stand-in (a Windows child process without a
// console of its own), another program asks it to stop through a named event,
// "pitwire-sim-stop-" followed by the block name; on POSIX hosts signals do it and this
// does nothing. The watcher ends with the process.
void watchStopRequest(const std::string& blockName, std::atomic<bool>& stop);

} // namespace pitwire::sim
