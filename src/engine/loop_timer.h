#pragma once
// A repeating timer on the engine's loop, in the manner of the window toolkit's timers: an
// interval in milliseconds, started and stopped at will, its handler run on the loop. An
// interval of 0 means the timer does not run. Loop thread only.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/asio.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace pitwire::engine {

class LoopTimer {
public:
    LoopTimer(asio::io_context& loop, int32_t intervalMs, std::function<void()> onTick);
    ~LoopTimer();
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

    asio::steady_timer m_timer;
    int32_t m_interval;
    std::function<void()> m_onTick;
    bool m_active = false;
    std::chrono::steady_clock::time_point m_next;
    // Each arming's handler checks its own generation, so a stop or restart cancels it even
    // when its expiry is already queued.
    std::shared_ptr<uint64_t> m_generation = std::make_shared<uint64_t>(0);
};

} // namespace pitwire::engine
