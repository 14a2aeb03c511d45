#pragma once
// A program started from a test or a benchmark (POSIX): its output in a file, its pid, the
// signals it gets and its exit status; and the port a program reports it listens on.
// Tests wait for what a child says, never for time: waitForOutput() and reportedPort().
#include "wait.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

extern char** environ;

namespace pitwire::test {

class ChildProcess {
public:
    ChildProcess() = default;
    // Starts args[0] (searched for on PATH when it holds no "/") with its standard output and
    // error into `output` (nothing: thrown away) and `env` added to this process's.
    ChildProcess(std::vector<std::string> args, std::string output = {}, const std::vector<std::string>& env = {}) {
        start(std::move(args), std::move(output), env);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // One still running is ended as Ctrl-C ends it, then killed should it not end.
    ~ChildProcess() {
        if (m_pid > 0) {
            signal(SIGINT);
            if (!waitUntil([&] { return !running(); }, 10000)) signal(SIGKILL);
            wait();
        }
    }

    bool start(std::vector<std::string> args, std::string output = {}, const std::vector<std::string>& env = {}) {
        m_output = std::move(output);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string to = m_output.empty() ? "/dev/null" : m_output;
        posix_spawn_file_actions_addopen(&fa, 1, to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        std::vector<std::string> e;
        for (char** p = environ; *p; ++p) e.emplace_back(*p);
        e.insert(e.end(), env.begin(), env.end());
        std::vector<char*> argv, envp;
        for (auto& x : args) argv.push_back(x.data());
        argv.push_back(nullptr);
        for (auto& x : e) envp.push_back(x.data());
        envp.push_back(nullptr);
        const bool search = args[0].find('/') == std::string::npos;
        const int rc = search ? ::posix_spawnp(&m_pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data())
                              : ::posix_spawn(&m_pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) m_pid = -1;
        return m_pid > 0;
    }

    bool started() const { return m_pid > 0 || m_status; }
    pid_t pid() const { return m_pid; }
    void signal(int sig) const {
        if (m_pid > 0) ::kill(m_pid, sig);
    }
    // Whether it still runs (it has not been waited for and has not ended).
    bool running() {
        if (m_pid <= 0) return false;
        int st = 0;
        const pid_t r = ::waitpid(m_pid, &st, WNOHANG);
        if (r == 0) return true;
        m_status = exitCodeOf(st);
        m_pid = -1;
        return false;
    }
    // Waits for its end; its exit code (128 + the signal for one ended by a signal).
    int wait() {
        if (m_pid > 0) {
            int st = 0;
            ::waitpid(m_pid, &st, 0);
            m_status = exitCodeOf(st);
            m_pid = -1;
        }
        return m_status.value_or(-1);
    }

    // What it has written so far.
    std::string output() const {
        std::ifstream in(m_output, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Waits until its output holds `text` (false: it ended, or the guard ran out, first).
    bool waitForOutput(const std::string& text, int timeoutMs = 30000) {
        return waitUntil(
                   [&] {
                       if (output().find(text) != std::string::npos) return true;
                       return !running();
                   },
                   timeoutMs) &&
               output().find(text) != std::string::npos;
    }

private:
    static int exitCodeOf(int st) { return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st); }
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::string m_output;
};

// The port a Pitwire program says a feed listens on ("eRP feed listening on port 4711"),
// once it has said so; nothing before.
inline std::optional<uint16_t> reportedPort(const std::string& output, const std::string& feedName) {
    const std::regex line(feedName + " feed listening on port ([0-9]+)");
    std::smatch m;
    if (!std::regex_search(output, m, line)) return std::nullopt;
    return static_cast<uint16_t>(std::stoi(m[1]));
}

// Waits for a child to report a feed's port; 0 when it does not within the guard.
inline uint16_t waitForPort(ChildProcess& child, const std::string& feedName, int timeoutMs = 60000) {
    std::optional<uint16_t> port;
    waitUntil([&] { return (port = reportedPort(child.output(), feedName)).has_value() || !child.running(); }, timeoutMs);
    return port.value_or(0);
}

} // namespace pitwire::test
