#pragma once
// The engine loop: one Asio io_context that runs everything of the engine (its timers,
// the listeners' opening and closing, the refresh steps, the monitor, the commands of the
// front ends and the calls to their observers). run() drives it on the calling thread
// (the headless programs), startThread() on a thread of its own (the window's program).
// A test that never starts the thread is the loop thread itself and lets time pass with
// runFor().
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "util/asio.h"
#include "util/guarded.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace pitwire::engine {

class EngineLoop {
public:
    EngineLoop() = default;
    // Ends the loop thread (it must have been told to stop, or have no work left).
    ~EngineLoop();
    EngineLoop(const EngineLoop&) = delete;
    EngineLoop& operator=(const EngineLoop&) = delete;

    asio::io_context& context() { return m_io; }

    // Where a fault of one of the loop's handlers is said (before the loop runs). Such a
    // fault ends that handler alone: the loop goes on with the next.
    void setFaultReport(std::function<void(const std::string&)> say) {
        m_faults = std::make_unique<util::FaultNotes>(std::move(say));
    }

    // Runs the loop on a thread of its own until stop().
    void startThread();
    bool hasThread() const { return m_thread.joinable(); }
    // Runs the loop on the calling thread until stop().
    void run();
    // Ends the loop once its work is done (any thread); with a loop thread, and not called
    // from it, waits for it. Work that does not run out ends the loop after a few seconds.
    void stop();
    // Runs what is left (the completions of cancelled operations) on the calling thread,
    // for a loop that never had a thread: on Windows an io_context waits for every
    // operation it started when it is destroyed.
    void drain(std::chrono::milliseconds most);

    // Runs f on the loop (any thread), after what was posted before it.
    void post(std::function<void()> f);
    // Runs f on the loop and waits for its result; never from the loop itself.
    template <class F> auto call(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }
    // Drives the loop on the calling thread for a while (tests that are the loop thread).
    void runFor(std::chrono::milliseconds d);
    // Whether the caller may act as the loop: it runs the loop, or nobody runs it (before
    // the loop starts, or a test between its runFor calls).
    bool callerIsLoop() const;

private:
    void runUntilDone();
    // Runs the io_context through the fault guard.
    void runGuarded(const std::function<void()>& run);

    // Declared first, destroyed last: everything the engine binds to the loop goes before.
    asio::io_context m_io{1};
    std::thread m_thread;
    std::unique_ptr<asio::executor_work_guard<asio::io_context::executor_type>> m_work;
    std::mutex m_mutex; // guards m_done
    std::condition_variable m_ended;
    bool m_done = false;
    std::thread m_watchdog;                  // ends the loop outright should its work not run out
    std::atomic<std::thread::id> m_runner{}; // the thread that runs the loop, none while nobody does
    std::unique_ptr<util::FaultNotes> m_faults = std::make_unique<util::FaultNotes>(nullptr);
};

} // namespace pitwire::engine
