#pragma once
// The threads that do the feeds' network work. Each writer is a thread with an io_context of
// its own, which holds the sockets of the clients it owns: everything done with a client's
// socket runs on that thread, so one client is never touched by two threads at once while
// different writers run in parallel. A loopback send costs several microseconds, so a
// hundred clients written one after another from one thread would hold a record back for a
// millisecond; a few writers, each owning a share of the clients, write them in parallel.
// Where a send waits rather than works (under Wine each one waits for a round trip), more
// writers than cores.
//
// An io_context a writer, rather than one run by every writer thread: a line wakes each
// writer that has lines to send directly (its thread waits in its own reactor), where a
// shared io_context woke its threads one after another, and the last writer of a line often
// began its sends only when another had finished its own.
//
// The pool is shared by the three listeners, whose listening sockets have a thread of their
// own. Its threads start with the pool and end when it is destroyed, after every listener
// using it has shut down.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "util/asio.h"
#include "util/guarded.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pitwire::feeds {

class WriterPool {
public:
    // threads <= 0: as many as the host's sends need (util::feedWriterThreads). A fault
    // that escapes one of a thread's handlers is said through `say` (any thread), once, and
    // ends that handler alone.
    explicit WriterPool(int threads = 0, std::function<void(const std::string&)> say = {});
    ~WriterPool();
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;

    static constexpr int kMaxWriters = 16;

    struct Writer {
        // Run by one thread: what is posted to it runs in order, one thing at a time.
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
        // The clients of every feed this writer owns, for balancing: counted by the
        // listeners (their accept thread and this writer), read by pick().
        std::atomic<int> owned{0};
        std::thread thread;
    };

    // The listening sockets' own thread: an accept never waits behind a writer's sends (under
    // Wine each send waits for a round trip), so clients that join together are taken in
    // at once.
    asio::io_context& acceptIo() { return m_accept.io; }

    // Index of the writer with the fewest clients (owned); the caller counts its client in.
    int pick() const;
    int size() const { return static_cast<int>(m_writers.size()); }
    Writer& at(int i) { return *m_writers[static_cast<size_t>(i)]; }

    // The writer count a pool made with `threads` has.
    static int threadCountFor(int threads);

private:
    util::FaultNotes m_faults;
    std::vector<std::unique_ptr<Writer>> m_writers;
    Writer m_accept; // its client count unused
};

} // namespace pitwire::feeds
