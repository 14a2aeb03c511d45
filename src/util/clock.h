#pragma once
// The clocks that code reads "now" from. Crossing times, freshness, heartbeat and log
// names take their time from a Clock, so tests can set it.
#include "util/datetime.h"

#include <atomic>
#include <cstdint>

namespace pitwire::util {

class Clock {
public:
    virtual ~Clock() = default;
    // Local wall-clock date-time (days since 1899-12-30, fraction = time of day).
    virtual TDateTime now() const = 0;
};

// The host's clock, in local time.
class SystemClock final : public Clock {
public:
    TDateTime now() const override;
};

// A clock that stands still until a test moves it.
class ManualClock final : public Clock {
public:
    explicit ManualClock(TDateTime start = 0) : m_now(start) {}
    TDateTime now() const override { return m_now.load(); }
    void set(TDateTime t) { m_now.store(t); }
    void advanceSeconds(double s) { m_now.store(m_now.load() + s / 86400.0); }

private:
    std::atomic<double> m_now;
};

// The program-wide system clock.
const Clock& systemClock();

} // namespace pitwire::util
