#pragma once
// The test process's resident memory, where the host tells it (Linux); -1 elsewhere and
// in sanitizer builds.
#include <cstdint>
#include <fstream>

namespace pitwire::test {

inline int64_t residentBytes() {
#if PITWIRE_SANITIZED || defined(_WIN32)
    return -1; // a sanitizer's own memory would be counted; Windows has no /proc
#endif
    std::ifstream in("/proc/self/statm");
    int64_t total = 0, resident = 0;
    if (!(in >> total >> resident)) return -1;
    return resident * 4096;
}

} // namespace pitwire::test
