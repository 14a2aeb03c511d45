/*
 * Reads the host's clock as Unix milliseconds and converts them to a local date-time, through one
 * shared instance built at first use.
 */
#include "util/clock.h"

#include <chrono>
#include <ctime>

namespace pitwire::util {

TDateTime SystemClock::now() const {
    using namespace std::chrono;
    auto tp = system_clock::now();
    auto ms = duration_cast<milliseconds>(tp.time_since_epoch()).count();
    return unixMillisToLocalDateTime(ms);
}

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

} // namespace pitwire::util
