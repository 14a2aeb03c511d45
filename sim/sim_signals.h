#pragma once
// A signal that starts a new session in a running stand-in (SIGUSR1 where the host has
// one; on Windows there is none and --new-session-at does the same).
#include <atomic>

namespace pitwire::sim {

void installNewSessionSignal(std::atomic<bool>& flag);

} // namespace pitwire::sim
