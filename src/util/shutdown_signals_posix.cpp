// SIGINT, SIGTERM and SIGHUP through a self-pipe: the handler only writes the signal's
// number; a thread of this object reads it and runs the request.
#include "util/shutdown_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <thread>

namespace pitwire::util {

namespace {
// File scope because a signal handler is given no object to work on; -1 means that no pipe is
// open.
int g_pipe[2] = {-1, -1};

void onSignal(int sig) {
    // write() may change errno, and the interrupted code may be about to read its own, so the
    // value is put back.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}

const char* nameOf(int sig) {
    switch (sig) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    }
    return "signal";
}
} // namespace

struct ShutdownSignals::Impl {
    std::thread reader;
    struct sigaction previous[3] {};
};

static const int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

ShutdownSignals::ShutdownSignals(std::function<void(const std::string&)> request) : m_impl(std::make_unique<Impl>()) {
    // Without a pipe no handler is installed and the write end stays -1, which tells the
    // destructor there is nothing to undo.
    if (::pipe(g_pipe) != 0) return;
    for (int fd : g_pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(g_pipe[1], F_SETFL, O_NONBLOCK);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &sa, &m_impl->previous[i]);
    m_impl->reader = std::thread([request = std::move(request)] {
        for (;;) {
            unsigned char b = 0;
            const ssize_t n = ::read(g_pipe[0], &b, 1);
            if (n < 0 && errno == EINTR) continue;
            // Zero is no signal's number, so it can serve as the destructor's end mark.
            if (n <= 0 || b == 0) return; // 0: this object is going away
            request(nameOf(b));
        }
    });
}

ShutdownSignals::~ShutdownSignals() {
    if (g_pipe[1] < 0) return;
    // The old actions go back first, so a later signal no longer reaches onSignal and its pipe.
    // The zero byte then wakes the reader, and the join lets a running request finish before the
    // descriptors close.
    for (int i = 0; i < 3; ++i) ::sigaction(kSignals[i], &m_impl->previous[i], nullptr);
    const unsigned char end = 0;
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &end, 1);
    if (m_impl->reader.joinable()) m_impl->reader.join();
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

// Nothing to release: the handler returns right after its write and waits for no close sequence.
void ShutdownSignals::closed() {}

} // namespace pitwire::util
