// POSIX side of the host services the helpers use: the program's path and version, file
// times, the host's addresses and the process priority (which has no equivalent here).
#include "util/korrin_utils.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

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

std::vector<std::string> GetLocalIPAddresses() {
    std::vector<std::string> out;
    char host[256] = {0};
    if (::gethostname(host, sizeof host - 1) != 0) return out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) != 0) return out;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        auto* sin = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        if (::inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) {
            std::string s(text);
            bool seen = false;
            for (auto& e : out) seen = seen || e == s;
            if (!seen) out.push_back(s);
        }
    }
    ::freeaddrinfo(res);
    return out;
}

// Linux has no process priority classes; scheduling as it stands keeps the pace.
void platformSetPriorityClass(int32_t) {}

} // namespace pitwire::util
