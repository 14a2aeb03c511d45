// POSIX side of the host services the helpers use: the program's path and version, file
// times and the process priority (which has no equivalent here).
#include "util/korrin_utils.h"
#include "util/platform.h"

#include <linux/sockios.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <thread>

#ifndef PITWIRE_VERSION_STRING
#define PITWIRE_VERSION_STRING "0.0.0.0"
#endif

namespace pitwire::util {

std::string currentExecutablePath() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string GetFileVersionString(const std::string& Path) {
    std::error_code ec;
    auto a = std::filesystem::canonical(Path, ec);
    if (ec) return {};
    auto b = std::filesystem::canonical(currentExecutablePath(), ec);
    if (ec || a != b) return {};
    return PITWIRE_VERSION_STRING;
}

TDateTime GetFileModifiedTime(const std::string& Path, const Clock& clock) {
    struct stat st {};
    if (::stat(Path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return clock.now();
    TDateTime local = unixMillisToLocalDateTime(static_cast<int64_t>(st.st_mtime) * 1000);
    // Two-second resolution of the DOS date and time format.
    DateTimeParts p = decodeDateTime(local);
    return encodeDate(p.year, p.month, p.day) + encodeTime(p.hour, p.minute, p.second & ~1, 0);
}

// Linux has no process priority classes; scheduling as it stands keeps the pace.
void platformSetPriorityClass(int32_t) {}

} // namespace pitwire::util

namespace pitwire::util {

std::filesystem::path pathFromUtf8(std::string_view utf8) { return std::filesystem::path(std::string(utf8)); }

std::string pathToUtf8(const std::filesystem::path& p) { return p.string(); }

std::FILE* openFile(const std::string& utf8Path, const char* mode) { return std::fopen(utf8Path.c_str(), mode); }

bool syncFile(std::FILE* f) { return std::fflush(f) == 0 && ::fsync(::fileno(f)) == 0; }

int64_t fileModifiedUnixMillis(const std::string& utf8Path) {
    struct stat st {};
    if (::stat(utf8Path.c_str(), &st) != 0) return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool fileIsReadOnly(const std::string& utf8Path) {
    struct stat st {};
    return ::stat(utf8Path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0;
}

bool replaceFile(const std::string& from, const std::string& to, std::string* error) {
    // rename() replaces an existing target in one step.
    if (std::rename(from.c_str(), to.c_str()) == 0) return true;
    if (error) *error = std::strerror(errno);
    return false;
}

bool toLocalTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }

bool listenerReusesAddress() { return true; }

size_t unsentInSystem(intptr_t socketHandle) {
    int n = 0;
    return ::ioctl(static_cast<int>(socketHandle), SIOCOUTQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
}

void releaseFreeMemory() {
#ifdef __GLIBC__
    // glibc keeps freed blocks of a size it has seen freed for reuse, in its arenas rather
    // than mapped apart: one large text leaves them all resident until trimmed.
    ::malloc_trim(0);
#endif
}

// Started from a terminal, a script or a service manager alike: nothing tells a
// double-click apart, and the Linux programs print their console's address instead.
bool raiseThisThreadPriority() {
#ifdef __linux__
    // On Linux a nice value belongs to a thread when given its thread id.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10) == 0;
#else
    return false;
#endif
}

int feedWriterThreads(int cores) { return std::clamp(cores, 1, 4); }

int usableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

void printUtf8() {}

bool startedFromDesktop() { return false; }

bool openInDefaultBrowser(const std::string&, std::string* error) {
    if (error) *error = "not done on this host";
    return false;
}

} // namespace pitwire::util
