#include "sim_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

extern char** environ;

namespace pitwire::test {

std::string uniqueBlockName(const std::string& what) { return "pw_" + what + "_" + std::to_string(::getpid()); }

bool blockOutlivesItsWriter() { return false; }

bool SimProcess::start(const std::string& blockName, const std::vector<std::string>& options, bool waitForBlock) {
    std::vector<std::string> args{PITWIRE_SIM_PATH, "--quiet", "--block-name", blockName};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, PITWIRE_SIM_PATH, nullptr, nullptr, argv.data(), environ) != 0) return false;
    m_process = pid;
    if (!waitForBlock) return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < end) {
        int fd = ::shm_open(("/" + blockName).c_str(), O_RDONLY, 0);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int SimProcess::stop() {
    if (m_process <= 0) return m_status;
    ::kill(static_cast<pid_t>(m_process), SIGINT);
    return wait();
}

int SimProcess::kill() {
    if (m_process <= 0) return m_status;
    ::kill(static_cast<pid_t>(m_process), SIGKILL);
    return wait();
}

int SimProcess::wait() {
    if (m_process <= 0) return m_status;
    int st = 0;
    ::waitpid(static_cast<pid_t>(m_process), &st, 0);
    m_process = 0;
    m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return m_status;
}

void SimProcess::newSession() const {
    if (m_process > 0) ::kill(static_cast<pid_t>(m_process), SIGUSR1);
}

} // namespace pitwire::test
