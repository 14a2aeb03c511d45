#pragma once
// Race control's log as it stands: every event in its last form, in the order the events
// began, each stamped with the log's count of changes when it last changed, so a reader can
// ask for what changed since it last looked. The steward's note and reviewed mark are kept
// with each event; an update from the detector keeps them.
//
// Any thread: one mutex (a leaf: nothing is called while it is held).
#include "racelog/race_event.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace pitwire::racelog {

class EventStore {
public:
    // Events begun, updated or ended (the detector's); each goes in with a new version.
    // Returns them as stored.
    std::vector<RaceEvent> put(const std::vector<RaceEvent>& events);
    // The events changed after `version`, oldest change first; car >= 0: that car's only.
    std::vector<RaceEvent> since(uint64_t version, int32_t car = -1) const;
    // A steward's note and reviewed mark on an event; the event as it now is, or none when
    // there is no such event.
    std::optional<RaceEvent> annotate(uint64_t id, const std::optional<std::string>& note,
                                      const std::optional<bool>& reviewed);
    uint64_t version() const;
    size_t size() const;

private:
    RaceEvent& stamp(RaceEvent& e);

    mutable std::mutex m_mutex;
    std::vector<RaceEvent> m_events;                 // in the order they began
    std::unordered_map<uint64_t, size_t> m_index;    // id -> place in m_events
    uint64_t m_version = 0;
};

} // namespace pitwire::racelog
