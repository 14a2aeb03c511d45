#pragma once
// An engine-style loop for tests of the parts that live on one: an io_context run on a
// thread of its own, and a way to run code there and wait for it.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "util/asio.h"

#include <future>
#include <thread>

namespace pitwire::test {

class LoopThread {
public:
    LoopThread() : m_thread([this] { io.run(); }) {}
    ~LoopThread() {
        m_work.reset();
        io.stop();
        m_thread.join();
    }
    // Runs f on the loop and returns its result.
    template <class F>
    auto call(F f) -> decltype(f()) {
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        asio::post(io, [&task] { task(); });
        return result.get();
    }

    asio::io_context io;

private:
    asio::executor_work_guard<asio::io_context::executor_type> m_work{io.get_executor()};
    std::thread m_thread;
};

} // namespace pitwire::test
