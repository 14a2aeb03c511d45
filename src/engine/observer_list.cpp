/*
 * Keeps shared entries under two locks: m_mutex for the list, and each entry's own for its calls.
 * Callers walk a copy of the list, so an entry can outlive its removal, and `live` tells them to
 * skip it.
 */
#include "engine/observer_list.h"

#include <algorithm>

namespace pitwire::engine {

bool ObserverList::add(EngineObserver* o) {
    if (!o) return false;
    std::lock_guard<std::mutex> g(m_mutex);
    for (const auto& e : m_entries)
        if (e->observer == o) return false;
    auto e = std::make_shared<Entry>();
    e->observer = o;
    m_entries.push_back(std::move(e));
    return true;
}

bool ObserverList::remove(EngineObserver* o) {
    std::shared_ptr<Entry> gone;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        auto it =
            std::find_if(m_entries.begin(), m_entries.end(), [o](const auto& e) { return e->observer == o; });
        if (it == m_entries.end()) return false;
        gone = *it;
        m_entries.erase(it);
    }
    // m_mutex is released by now, so waiting for a call in progress does not block the list for
    // others.
    std::lock_guard<std::recursive_mutex> g(gone->calling);
    gone->live = false;
    return true;
}

void ObserverList::clear() {
    // Walks a copy, since remove() locks m_mutex and erases from m_entries.
    for (const auto& e : entries())
        remove(e->observer);
}

bool ObserverList::contains(EngineObserver* o) const {
    std::lock_guard<std::mutex> g(m_mutex);
    return std::any_of(m_entries.begin(), m_entries.end(), [o](const auto& e) { return e->observer == o; });
}

bool ObserverList::empty() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_entries.empty();
}

std::vector<std::shared_ptr<ObserverList::Entry>> ObserverList::entries() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_entries;
}

} // namespace pitwire::engine
