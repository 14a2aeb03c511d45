#pragma once
// The time the engine loop's timers keep. In the programs it is the steady clock, waited on
// with Asio's timers; a test may ask for manual time instead (EngineOptions::manualTime),
// which moves only when the test says (advance), so that a wait of 1.1 s takes no time and
// is measured exactly. Loop thread only.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/asio.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace pitwire::engine {

class LoopTime {
public:
    using Clock = std::chrono::steady_clock;

    LoopTime(asio::io_context& loop, bool manual);
    LoopTime(const LoopTime&) = delete;
    LoopTime& operator=(const LoopTime&) = delete;

    Clock::time_point now() const { return m_manual ? m_now : Clock::now(); }
    bool manual() const { return m_manual; }
    // Manual time: moves it on by d, running each wait that falls due on the way, in the
    // order of their times (and of their arming, at one time).
    void advance(Clock::duration d);

    // One wait at a time, on the loop; a new one replaces the one in progress, and cancel()
    // or the destructor ends it without its handler running.
    class Alarm {
    public:
        explicit Alarm(LoopTime& time);
        ~Alarm();
        Alarm(const Alarm&) = delete;
        Alarm& operator=(const Alarm&) = delete;
        void at(Clock::time_point when, std::function<void()> f);
        void after(Clock::duration d, std::function<void()> f) { at(m_time.now() + d, std::move(f)); }
        void cancel();
        bool pending() const { return m_pending; }

    private:
        LoopTime& m_time;
        asio::steady_timer m_timer;                 // the programs' time
        std::pair<Clock::time_point, uint64_t> m_key; // manual time: its place in the list
        bool m_pending = false;
        // Each wait's handler checks its own generation: a wait replaced or cancelled whose
        // expiry is already queued does nothing.
        std::shared_ptr<uint64_t> m_generation = std::make_shared<uint64_t>(0);
    };

private:
    asio::io_context& m_loop;
    bool m_manual;
    Clock::time_point m_now{};
    uint64_t m_armed = 0;
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> m_due; // manual time
};

} // namespace pitwire::engine
