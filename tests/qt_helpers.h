#pragma once
// Helpers for tests that run Qt's event loop: waiting for a condition while events flow.
#include <QCoreApplication>
#include <QThread>

#include "engine/engine.h"
#include "test_dirs.h"

#include <chrono>
#include <functional>
#include <string>


namespace pitwire::test {

// The engine behind a window, for tests that look at its parts.
template <class Window>
engine::Engine& engineOf(Window& w) {
    return dynamic_cast<engine::Engine&>(w.engine());
}

// Runs the event loop until pred() holds or the time is up; returns pred().
inline bool waitWithEvents(const std::function<bool()>& pred, int timeoutMs = 5000) {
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

} // namespace pitwire::test
