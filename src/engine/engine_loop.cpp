#include "engine/engine_loop.h"

#include <boost/asio/post.hpp>

#include "util/asio.h"

namespace pitwire::engine {

EngineLoop::~EngineLoop() {
    if (m_thread.joinable()) m_thread.join();
    if (m_watchdog.joinable()) m_watchdog.join();
}

void EngineLoop::startThread() {
    if (m_thread.joinable()) return;
    m_work =
        std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(m_io.get_executor());
    m_thread = std::thread([this] {
        runUntilDone();
        m_runner = std::thread::id(); // ended: whoever comes after may act as the loop
    });
    m_runner = m_thread.get_id();
}

bool EngineLoop::callerIsLoop() const {
    const std::thread::id r = m_runner.load();
    return r == std::thread::id() || r == std::this_thread::get_id();
}

void EngineLoop::run() {
    m_work =
        std::make_unique<asio::executor_work_guard<asio::io_context::executor_type>>(m_io.get_executor());
    m_io.restart();
    m_runner = std::this_thread::get_id();
    runUntilDone();
    m_runner = std::thread::id();
    if (m_watchdog.joinable()) m_watchdog.join();
}

void EngineLoop::runGuarded(const std::function<void()>& run) {
    util::runCatching(run, *m_faults, "The engine loop");
}

void EngineLoop::runUntilDone() {
    runGuarded([this] { m_io.run(); });
    std::lock_guard<std::mutex> g(m_mutex);
    m_done = true;
    m_ended.notify_all();
}

void EngineLoop::stop() {
    // The loop ends once its work is done: after the close sequence nothing is left but
    // the completions of what it cancelled, which still run. Should anything stay
    // outstanding, the loop is stopped outright after a few seconds.
    asio::post(m_io, [this] { m_work.reset(); });
    if (!m_watchdog.joinable())
        m_watchdog = std::thread([this] {
            std::unique_lock<std::mutex> g(m_mutex);
            if (!m_ended.wait_for(g, std::chrono::seconds(3), [this] { return m_done; })) m_io.stop();
        });
    // From inside the loop (the headless program) run() joins the watchdog as it returns.
    if (m_thread.joinable() && std::this_thread::get_id() != m_thread.get_id()) {
        m_thread.join();
        m_watchdog.join();
    }
}

void EngineLoop::drain(std::chrono::milliseconds most) {
    runFor(most);
}

void EngineLoop::post(std::function<void()> f) {
    asio::post(m_io, std::move(f));
}

void EngineLoop::runFor(std::chrono::milliseconds d) {
    m_io.restart();
    const std::thread::id before = m_runner.exchange(std::this_thread::get_id());
    const auto until = std::chrono::steady_clock::now() + d;
    runGuarded([&] { m_io.run_until(until); });
    m_runner = before;
}

} // namespace pitwire::engine
