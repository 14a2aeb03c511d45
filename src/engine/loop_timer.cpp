/*
 * Runs a handler at a steady pace by arming a one-shot timer anew on each tick, counting from the
 * last due time and not from when the handler ran.
 */
#include "engine/loop_timer.h"

namespace pitwire::engine {

LoopTimer::LoopTimer(asio::io_context& loop, int32_t intervalMs, std::function<void()> onTick)
    : m_timer(loop), m_interval(intervalMs), m_onTick(std::move(onTick)) {}

LoopTimer::~LoopTimer() { stop(); }

void LoopTimer::start() {
    stop();
    if (m_interval <= 0) return;
    m_active = true;
    m_next = std::chrono::steady_clock::now();
    arm();
}

void LoopTimer::stop() {
    m_active = false;
    ++*m_generation;
    m_timer.cancel();
}

void LoopTimer::setInterval(int32_t ms) {
    m_interval = ms;
    if (m_active) start();
}

void LoopTimer::arm() {
    const auto period = std::chrono::milliseconds(m_interval);
    const auto now = std::chrono::steady_clock::now();
    // At 100 ms, a tick due at 1000 and run at 1030 gives 1100; run at 1250 it gives 1350.
    m_next += period;
    // Ticks that fell behind (a long handler) are dropped, not run in a burst.
    if (m_next <= now) m_next = now + period;
    m_timer.expires_at(m_next);
    m_timer.async_wait([this, gen = *m_generation, alive = std::weak_ptr<uint64_t>(m_generation)](
                           const boost::system::error_code& ec) {
        const auto current = alive.lock();
        if (ec || !current || *current != gen || !m_active) return;
        // Armed before the handler runs, so that a stop() or setInterval() inside it acts on the
        // new wait.
        arm();
        m_onTick();
    });
}

} // namespace pitwire::engine
