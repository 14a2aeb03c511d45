#pragma once
// The threads that write the feed clients' sockets. Each writer runs an Asio event loop of
// its own on one thread; a client's socket is bound to one writer for its whole life and
// only that writer's thread touches it. A loopback send costs several microseconds, so a
// hundred clients written one after another from one thread would hold a record back for
// a millisecond; a few writers, each owning a share of the clients, write them in parallel.
//
// The pool is shared by the three listeners. Writers start with the pool and end when it
// is destroyed (after every listener using it has shut down).
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace pitwire::feeds {

class WriterPool {
public:
    // threads <= 0: one per core, at most kMaxWriters.
    explicit WriterPool(int threads = 0);
    ~WriterPool();
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;

    static constexpr int kMaxWriters = 4;

    struct Writer {
        asio::io_context io{1};
        std::atomic<int> clients{0}; // clients bound to this writer, for balancing
    };

    // Index of the writer with the fewest clients; the caller counts its client in.
    int pick() const;
    int size() const { return static_cast<int>(m_writers.size()); }
    Writer& at(int i) { return *m_writers[static_cast<size_t>(i)]; }

    // The writer count a pool made with `threads` has.
    static int threadCountFor(int threads);

private:
    std::vector<std::unique_ptr<Writer>> m_writers;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> m_guards;
    std::vector<std::thread> m_threads;
};

} // namespace pitwire::feeds
