#pragma once
// Waiting for a condition that other threads bring about.
#include <chrono>
#include <thread>

namespace pitwire::test {

// Waits until pred() holds or the time is up; returns pred().
template <class Pred>
bool waitUntil(Pred pred, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace pitwire::test
