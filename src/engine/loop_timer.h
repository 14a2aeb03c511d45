#pragma once
// A repeating timer on the engine's loop, in the manner of the window toolkit's timers: an
// interval in milliseconds, started and stopped at will, its handler run on the loop. An
// interval of 0 means the timer does not run. It keeps the loop's time (loop_time.h). Loop
// thread only.
#include "engine/loop_time.h"

#include <cstdint>
#include <functional>

namespace pitwire::engine {

class LoopTimer {
public:
    LoopTimer(LoopTime& time, int32_t intervalMs, std::function<void()> onTick);
    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

    void start();
    void stop();
    bool isActive() const { return m_active; }
    int32_t interval() const { return m_interval; }
    // A running timer restarts with the new interval.
    void setInterval(int32_t ms);

private:
    void arm();

    LoopTime& m_time;
    LoopTime::Alarm m_alarm;
    int32_t m_interval;
    std::function<void()> m_onTick;
    bool m_active = false;
    LoopTime::Clock::time_point m_next;
};

} // namespace pitwire::engine
