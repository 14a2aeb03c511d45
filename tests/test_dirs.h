#pragma once
// A private folder per test, unique across parallel test processes.
#include <filesystem>
#include <string>
#include <unistd.h>

namespace pitwire::test {

inline std::string freshDir(const std::string& name) {
    namespace fs = std::filesystem;
    fs::path p = fs::path(PITWIRE_TEST_TMP) / (name + "_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
}

} // namespace pitwire::test
