#pragma once
// Helpers for tests that run Qt's event loop: waiting for a condition while events flow,
// and a private folder per test.
#include <QCoreApplication>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <unistd.h>

namespace pitwire::test {

// Runs the event loop until pred() holds or the time is up; returns pred().
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Runs the event loop for a while.
inline void pump(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

// A fresh folder for one test, unique across parallel test processes.
inline std::string freshDir(const std::string& name) {
    namespace fs = std::filesystem;
    fs::path p = fs::path(PITWIRE_TEST_TMP) / (name + "_" + std::to_string(::getpid()));
    fs::remove_all(p);
    fs::create_directories(p);
    return p.string();
}

} // namespace pitwire::test
