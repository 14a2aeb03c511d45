#pragma once
// The threads that do the feeds' network work. One Asio io_context, run by a few threads,
// holds every feed socket and the listening sockets; each client belongs to one of the
// pool's writers (a strand), and everything done with its socket runs in that strand, so
// one client is never touched by two threads at once while different writers run in
// parallel. A loopback send costs several microseconds, so a hundred clients written one
// after another from one thread would hold a record back for a millisecond; a few
// writers, each owning a share of the clients, write them in parallel. Where a send waits
// rather than works (under Wine each one waits for a round trip), more writers than cores.
//
// The pool is shared by the three listeners. Its threads start with the pool and end when
// it is destroyed, after every listener using it has shut down.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "util/asio.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace pitwire::feeds {

class WriterPool {
public:
    // threads <= 0: as many as the host's sends need (util::feedWriterThreads).
    explicit WriterPool(int threads = 0);
    ~WriterPool();
    WriterPool(const WriterPool&) = delete;
    WriterPool& operator=(const WriterPool&) = delete;

    static constexpr int kMaxWriters = 16;

    using Strand = asio::strand<asio::io_context::executor_type>;
    struct Writer {
        explicit Writer(asio::io_context& io) : strand(asio::make_strand(io)) {}
        Strand strand;
        std::atomic<int> clients{0}; // clients of this writer, for balancing
    };

    asio::io_context& io() { return m_io; }
    // Index of the writer with the fewest clients; the caller counts its client in.
    int pick() const;
    int size() const { return static_cast<int>(m_writers.size()); }
    Writer& at(int i) { return *m_writers[static_cast<size_t>(i)]; }

    // The writer count a pool made with `threads` has.
    static int threadCountFor(int threads);

private:
    asio::io_context m_io;
    std::vector<std::unique_ptr<Writer>> m_writers;
    asio::executor_work_guard<asio::io_context::executor_type> m_guard{m_io.get_executor()};
    std::vector<std::thread> m_threads;
};

} // namespace pitwire::feeds
