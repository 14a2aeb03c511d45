#pragma once
// The front ends' observers: any number, added and removed from any thread, each called
// on the engine loop. An observer is in the list from the moment add() returns, and is
// called from its attach() on (its first call, made on the loop); once remove() has
// returned, it is never called again, whatever the order of the three: removed on the
// loop (even from inside one of its own calls) it is skipped at once; removed from another
// thread, remove() waits for a call to it in progress, which never waits for anything
// itself (engine_observer.h); removed before its attach() ran, it is never attached.
#include "engine/engine_observer.h"

#include <memory>
#include <mutex>
#include <vector>

namespace pitwire::engine {

class ObserverList {
public:
    // Any thread. add() is false when o is there already, remove() when it was not there.
    bool add(EngineObserver* o);
    bool remove(EngineObserver* o);
    bool contains(EngineObserver* o) const;
    // Every observer removed (as remove() does for each).
    void clear();
    bool empty() const;

    // Calls f for every observer that has been attached (loop).
    template <class F> void each(F f) {
        for (const auto& e : entries()) {
            std::lock_guard<std::recursive_mutex> g(e->calling);
            if (e->live && e->attached) f(*e->observer);
        }
    }
    // The first call of o (loop): f, when o is still there and has not been attached; from
    // then on each() calls it too. False when it was not called.
    template <class F> bool attach(EngineObserver* o, F f) {
        for (const auto& e : entries()) {
            if (e->observer != o) continue;
            std::lock_guard<std::recursive_mutex> g(e->calling);
            if (!e->live || e->attached) return false;
            e->attached = true;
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
        bool attached = false;        // guarded by `calling`
    };
    std::vector<std::shared_ptr<Entry>> entries() const;
    mutable std::mutex m_mutex; // guards m_entries
    std::vector<std::shared_ptr<Entry>> m_entries;
};

} // namespace pitwire::engine
