#include "sim_signals.h"

namespace pitwire::sim {

void installNewSessionSignal(std::atomic<bool>&) {}

} // namespace pitwire::sim
