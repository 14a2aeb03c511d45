// Race control's log in memory, read by version.
#include "racelog/event_store.h"

#include <algorithm>

namespace pitwire::racelog {

// The caller must hold m_mutex. The count rises before it is given, so the first version is 1 and
// since(0) returns every event.
RaceEvent& EventStore::stamp(RaceEvent& e) {
    e.version = ++m_version;
    return e;
}

std::vector<RaceEvent> EventStore::put(const std::vector<RaceEvent>& events) {
    std::vector<RaceEvent> stored;
    stored.reserve(events.size());
    std::lock_guard<std::mutex> g(m_mutex);
    for (const RaceEvent& e : events) {
        auto it = m_index.find(e.id);
        if (it == m_index.end()) {
            // The place is the size before the push; it stays right because events are only
            // appended, never moved or erased.
            m_index.emplace(e.id, m_events.size());
            m_events.push_back(e);
            stored.push_back(stamp(m_events.back()));
            continue;
        }
        RaceEvent& kept = m_events[it->second];
        // The update replaces the whole event, so the steward's two fields are carried over first;
        // without that, each update would overwrite them.
        RaceEvent next = e;
        next.note = kept.note;
        next.reviewed = kept.reviewed;
        kept = std::move(next);
        stored.push_back(stamp(kept));
    }
    return stored;
}

std::vector<RaceEvent> EventStore::since(uint64_t version, int32_t car) const {
    std::vector<RaceEvent> v;
    std::lock_guard<std::mutex> g(m_mutex);
    for (const RaceEvent& e : m_events)
        if (e.version > version && (car < 0 || e.car == car)) v.push_back(e);
    // Events lie in the order they began, not changed: with events 1 and 2 at versions 1 and 2,
    // updating event 1 makes it version 3, and since(1) gives 2, then 1.
    std::sort(v.begin(), v.end(), [](const RaceEvent& a, const RaceEvent& b) { return a.version < b.version; });
    return v;
}

std::optional<RaceEvent> EventStore::annotate(uint64_t id, const std::optional<std::string>& note,
                                              const std::optional<bool>& reviewed) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_index.find(id);
    if (it == m_index.end()) return std::nullopt;
    RaceEvent& e = m_events[it->second];
    // An absent value leaves its field alone, while an empty note clears it.
    if (note) e.note = *note;
    if (reviewed) e.reviewed = *reviewed;
    return stamp(e);
}

uint64_t EventStore::version() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_version;
}

size_t EventStore::size() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_events.size();
}

} // namespace pitwire::racelog
