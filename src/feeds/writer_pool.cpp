#include "feeds/writer_pool.h"

#include "util/platform.h"

#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

namespace pitwire::feeds {

int WriterPool::threadCountFor(int threads) {
    if (threads > 0) return threads;
    return std::clamp(util::feedWriterThreads(util::usableCores()), 1, kMaxWriters);
}

WriterPool::WriterPool(int threads, std::function<void(const std::string&)> say) : m_faults(std::move(say)) {
    const int n = threadCountFor(threads);
    for (int i = 0; i < n; ++i) {
        m_writers.push_back(std::make_unique<Writer>());
        // Its socket service, and with it the reactor's own descriptors, made now rather than
        // with the writer's first client: a first client accepted while the process is out of
        // descriptors would fail to make them, and the accept with it.
        asio::ip::tcp::socket made(m_writers.back()->io);
    }
    for (auto& w : m_writers)
        w->thread = std::thread([this, &io = w->io] { util::runCatching([&io] { io.run(); }, m_faults, "A feed writer"); });
    m_accept.thread = std::thread(
        [this] { util::runCatching([this] { m_accept.io.run(); }, m_faults, "The feeds' accept thread"); });
}

WriterPool::~WriterPool() {
    // The listeners have closed their sockets by now, so once the guards go each writer's
    // io_context runs out of work and its thread ends.
    for (auto& w : m_writers) w->guard.reset();
    m_accept.guard.reset();
    for (auto& w : m_writers) w->thread.join();
    m_accept.thread.join();
}

int WriterPool::pick() const {
    size_t best = 0;
    for (size_t i = 1; i < m_writers.size(); ++i)
        if (m_writers[i]->owned.load() < m_writers[best]->owned.load()) best = i;
    return static_cast<int>(best);
}

} // namespace pitwire::feeds
