#pragma once
// The front ends' observers: any number, added and removed from any thread, each called
// on the engine loop. Once remove() has returned, the observer is never called again:
// removed on the loop (even from inside one of its own calls) it is skipped at once;
// removed from another thread, remove() waits for a call to it in progress, which never
// waits for anything itself (engine_observer.h).
#include "engine/engine_observer.h"

#include <memory>
#include <mutex>
#include <vector>

namespace pitwire::engine {

class ObserverList {
public:
    // Any thread.
    void add(EngineObserver* o);
    void remove(EngineObserver* o);
    bool contains(EngineObserver* o) const;
    // Every observer removed (as remove() does for each).
    void clear();
    bool empty() const;

    // Calls f for every observer (loop).
    template <class F> void each(F f) {
        for (const auto& e : entries()) {
            std::lock_guard<std::recursive_mutex> g(e->calling);
            if (e->live) f(*e->observer);
        }
    }
    // Calls f for o only when it is still observing (loop); false when it is not.
    template <class F> bool with(EngineObserver* o, F f) {
        for (const auto& e : entries()) {
            if (e->observer != o) continue;
            std::lock_guard<std::recursive_mutex> g(e->calling);
            if (!e->live) return false;
            f(*o);
            return true;
        }
        return false;
    }

private:
    struct Entry {
        EngineObserver* observer;
        std::recursive_mutex calling; // held for each call; remove() takes it too
        bool live = true;             // guarded by `calling`
    };
    std::vector<std::shared_ptr<Entry>> entries() const;
    mutable std::mutex m_mutex; // guards m_entries
    std::vector<std::shared_ptr<Entry>> m_entries;
};

} // namespace pitwire::engine
