/*
 * Sets its alarm anew for each tick, counting from the previous due time rather than from now, so
 * small delays do not add up.
 */
#include "engine/loop_timer.h"

namespace pitwire::engine {

LoopTimer::LoopTimer(LoopTime& time, int32_t intervalMs, std::function<void()> onTick)
    : m_time(time), m_alarm(time), m_interval(intervalMs), m_onTick(std::move(onTick)) {}

void LoopTimer::start() {
    stop();
    if (m_interval <= 0) return;
    m_active = true;
    m_next = m_time.now();
    arm();
}

void LoopTimer::stop() {
    m_active = false;
    m_alarm.cancel();
}

void LoopTimer::setInterval(int32_t ms) {
    m_interval = ms;
    if (m_active) start();
}

void LoopTimer::arm() {
    const auto period = std::chrono::milliseconds(m_interval);
    const auto now = m_time.now();
    m_next += period;
    // Ticks that fell behind (a long handler) are dropped, not run in a burst.
    if (m_next <= now) m_next = now + period;
    m_alarm.at(m_next, [this] {
        if (!m_active) return;
        // Armed before the handler runs, so that a stop() or setInterval() made inside the handler
        // acts on the new alarm and stands.
        arm();
        m_onTick();
    });
}

} // namespace pitwire::engine
