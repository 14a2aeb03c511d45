#pragma once
// Engines in tests: options in a folder of the test's own, feeds on free ports
// (engine_setup.h), and waiting while the test thread drives the engine's loop.
#include "engine/engine.h"
#include "engine_setup.h"
#include "feed_client.h"
#include "test_dirs.h"
#include "wait.h"

#include <chrono>
#include <string>

namespace pitwire::test {

// Drives the engine's loop on this thread until pred() holds or the time is up.
template <class Pred>
bool runUntil(engine::Engine& e, Pred pred, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        e.runFor(std::chrono::milliseconds(2));
    }
    return true;
}

inline bool debugContains(const engine::Engine& e, const std::string& text) {
    for (const auto& l : e.debugLines())
        if (l.find(text) != std::string::npos) return true;
    return false;
}

// The last debug lines, for a failure's message.
inline std::string debugTail(const engine::Engine& e, size_t count = 10) {
    const auto lines = e.debugLines();
    std::string out;
    for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) out += lines[i].substr(0, 200) + "\n";
    return out;
}

// After the stand-in has ended: waits (on another thread than the engine's loop) until the
// input has seen its block go, so every sample it took has been sent, and until each of
// the clients holds everything its feed has sent it.
inline bool waitForTheRun(engine::Engine& e, const std::vector<std::pair<engine::Feed, const FeedClient*>>& clients,
                          int timeoutMs = 20000) {
    const bool ended = waitUntil(
        [&] { return e.call([&] { return !e.InputThread() || !e.InputThread()->IsConnected; }); }, timeoutMs);
    return ended && waitUntil(
                        [&] {
                            for (const auto& [feed, client] : clients)
                                if (!delivered(e.listener(feed), *client)) return false;
                            return true;
                        },
                        timeoutMs);
}

} // namespace pitwire::test
