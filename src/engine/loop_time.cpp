/*
 * Runs one-shot waits from an Asio timer or, in manual time, from a map ordered by due time; both
 * run the same wrapped handler, which first checks that its wait still stands.
 */
#include "engine/loop_time.h"

namespace pitwire::engine {

LoopTime::LoopTime(asio::io_context& loop, bool manual) : m_loop(loop), m_manual(manual) {}

void LoopTime::advance(Clock::duration d) {
    const Clock::time_point until = m_now + d;
    // The front is looked up afresh each turn, since a handler may arm or cancel waits: advance(3
    // s) runs one due at 1 s and another it arms for 2 s.
    while (!m_due.empty() && m_due.begin()->first.first <= until) {
        auto it = m_due.begin();
        m_now = std::max(m_now, it->first.first);
        auto f = std::move(it->second);
        m_due.erase(it);
        f();
    }
    m_now = until;
}

LoopTime::Alarm::Alarm(LoopTime& time) : m_time(time), m_timer(time.m_loop) {}

LoopTime::Alarm::~Alarm() { cancel(); }

void LoopTime::Alarm::at(Clock::time_point when, std::function<void()> f) {
    cancel();
    m_pending = true;
    // The weak pointer is tested before `this` is used, as a queued handler can outlive its Alarm.
    auto run = [this, f = std::move(f), gen = *m_generation, alive = std::weak_ptr<uint64_t>(m_generation)] {
        const auto current = alive.lock();
        if (!current || *current != gen) return;
        m_pending = false;
        f();
    };
    if (m_time.m_manual) {
        m_key = {when, ++m_time.m_armed};
        m_time.m_due.emplace(m_key, std::move(run));
        return;
    }
    m_timer.expires_at(when);
    m_timer.async_wait([run = std::move(run)](const boost::system::error_code& ec) {
        if (!ec) run();
    });
}

void LoopTime::Alarm::cancel() {
    ++*m_generation;
    if (m_pending && m_time.m_manual) m_time.m_due.erase(m_key);
    m_pending = false;
    if (!m_time.m_manual) m_timer.cancel();
}

} // namespace pitwire::engine
