// The stand-in as a Windows child process, stopped through its named stop event the way
// Ctrl-C stops it at a console.
#include "sim_process.h"

#include <windows.h>

#include <chrono>
#include <thread>
#include "util/windows_text.h"

namespace pitwire::test {

namespace {
// The build knows the program by its path on the build host; under Wine that host's root
// is drive Z:.
std::string hostPath(std::string p) {
    if (!p.empty() && p[0] == '/') p = "Z:" + p;
    for (char& c : p)
        if (c == '/') c = '\\';
    return p;
}

std::wstring quoted(const std::string& a) { return L"\"" + util::widen(a) + L"\""; }
} // namespace

std::string uniqueBlockName(const std::string& what) {
    return "pw_" + what + "_" + std::to_string(GetCurrentProcessId());
}

bool blockOutlivesItsWriter() { return true; }

bool SimProcess::start(const std::string& blockName, const std::vector<std::string>& options, bool waitForBlock) {
    const std::string exe = hostPath(PITWIRE_SIM_PATH);
    std::wstring cmd = quoted(exe) + L" --quiet --block-name " + quoted(blockName);
    for (const auto& o : options) cmd += L" " + quoted(o);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(util::widen(exe).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &si, &pi))
        return false;
    m_process = reinterpret_cast<intptr_t>(pi.hProcess);
    m_thread = reinterpret_cast<intptr_t>(pi.hThread);
    m_pid = pi.dwProcessId;
    m_block = blockName;
    if (!waitForBlock) return true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, util::widen(blockName).c_str());
        if (h) {
            CloseHandle(h);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

int SimProcess::stop() {
    if (!m_process) return m_status;
    // The stand-in's own stop request (a child has no console to send Ctrl-C to).
    if (HANDLE ev = OpenEventW(EVENT_MODIFY_STATE, FALSE, util::widen("pitwire-sim-stop-" + m_block).c_str())) {
        SetEvent(ev);
        CloseHandle(ev);
    }
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(m_process), 5000) != WAIT_OBJECT_0)
        TerminateProcess(reinterpret_cast<HANDLE>(m_process), 130);
    return wait();
}

class ChildProcess {}; // the POSIX helper; Windows starts the stand-in itself

SimProcess::SimProcess() = default;
SimProcess::~SimProcess() { stop(); }

int SimProcess::kill() {
    if (!m_process) return m_status;
    TerminateProcess(reinterpret_cast<HANDLE>(m_process), 137);
    return wait();
}

int SimProcess::wait() {
    if (!m_process) return m_status;
    const HANDLE p = reinterpret_cast<HANDLE>(m_process);
    WaitForSingleObject(p, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(p, &code);
    CloseHandle(p);
    CloseHandle(reinterpret_cast<HANDLE>(m_thread));
    m_process = m_thread = 0;
    m_status = static_cast<int>(code);
    return m_status;
}

void SimProcess::newSession() const {}

} // namespace pitwire::test
