/*
 * Runs the simulator through a ChildProcess and ends it by signal; m_process holds the pid from
 * start() until wait() zeroes it, so stop(), kill() and wait() without a live pid just return the
 * last exit status, 0 before the first.
 */
#include "sim_process.h"

#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace pitwire::test {

std::string uniqueBlockName(const std::string& what) { return "pw_" + what + "_" + std::to_string(::getpid()); }

bool blockOutlivesItsWriter() { return false; }

SimProcess::SimProcess() = default;
SimProcess::~SimProcess() { stop(); }

bool SimProcess::start(const std::string& blockName, const std::vector<std::string>& options, bool waitForBlock) {
    std::vector<std::string> args{PITWIRE_SIM_PATH, "--quiet", "--block-name", blockName};
    args.insert(args.end(), options.begin(), options.end());
    m_child = std::make_unique<ChildProcess>();
    if (!m_child->start(args)) return false;
    // Set before waiting for the block, so that when start() gives up on it the destructor still
    // has a process to stop.
    m_process = m_child->pid();
    if (!waitForBlock) return true;
    return waitUntil(
        [&] {
            const int fd = ::shm_open(("/" + blockName).c_str(), O_RDONLY, 0);
            if (fd >= 0) ::close(fd);
            // A child that ends early also ends the wait; the running() check afterwards turns
            // that case into false.
            return fd >= 0 || !m_child->running();
        },
        15000) &&
           m_child->running();
}

int SimProcess::stop() {
    if (m_process <= 0) return m_status;
    m_child->signal(SIGINT);
    return wait();
}

int SimProcess::kill() {
    if (m_process <= 0) return m_status;
    m_child->signal(SIGKILL);
    return wait();
}

int SimProcess::wait() {
    if (m_process <= 0) return m_status;
    m_status = m_child->wait();
    m_process = 0;
    return m_status;
}

void SimProcess::newSession() const {
    if (m_process > 0) m_child->signal(SIGUSR1);
}

} // namespace pitwire::test
