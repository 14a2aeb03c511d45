#pragma once
// One entry of race control's log, and the table of its kinds. An event begins at a session
// time, may last (an off track, a stop, a pit stop, a raised flag) and is then updated when it
// ends; an update keeps the event's id.
//
// Units: session times in seconds (-1: not reached), lap fractions 0 .. 1.
#include <array>
#include <cstdint>
#include <string>

namespace pitwire::racelog {

enum class EventKind : uint8_t {
    OffTrack,
    Stopped,
    Slow,
    Tow,
    PitStop,
    CarFlag,
    SessionFlag,
    DriverChange,
    Incidents,
    SessionBest,
    ClassBest,
    LeadChange,
    Penalty,
    Count
};

// One row per kind: its name in files and documents ("offTrack") and its caption ("off track").
struct KindRow {
    EventKind kind;
    const char* key;
    const char* caption;
};
const std::array<KindRow, static_cast<size_t>(EventKind::Count)>& eventKinds();
const KindRow& kindRow(EventKind kind);

struct RaceEvent {
    uint64_t id = 0;          // 1, 2, ... in the order the events began; kept by updates
    uint64_t version = 0;     // the log's count of changes when this event last changed
    EventKind kind = EventKind::OffTrack;
    int32_t sessionNum = 0;   // the simulator's session number
    double time = 0;          // session time it began, seconds
    double endTime = -1;      // session time it ended, seconds; -1 while it lasts or for an instant
    bool open = false;        // still lasting: an update will follow
    int32_t car = -1;         // car index; -1 for the session's own (its flags)
    std::string number;       // the car's number as shown
    std::string driver;       // the car's driver at the time
    std::string carClass;     // the car's class short name
    int32_t lap = 0;          // the lap the car was on
    float lapPct = 0;         // where on the lap, 0 .. 1
    // What the kind needs:
    //   off track, stopped, slow: duration, seconds (so far while open);
    //   tow: seconds out of the world; pit stop: seconds in the lane;
    //   session and class best: the lap time, seconds; incidents: the points added.
    double value = 0;
    // Car flag: "black", "meatball", "dq", "furled", "blue"; session flag: "green", "yellow",
    // "caution", "red", "white", "checkered" or "none"; driver change: the new driver;
    // lead change: the new leader's number; penalty: its kind, with " served" or " withdrawn"
    // when it was (the value: its seconds, laps or positions; previous: the steward; the
    // note: the reason; total: the penalty's id).
    std::string what;
    // Session flag: the flag before; driver change: the driver before; lead change: the
    // leader before (number).
    std::string previous;
    int32_t total = 0;        // incidents: the count after; pit stop: the car's pit count
    // Pit stop: session times of the lane's entry, the stall's arrival and departure and the
    // lane's exit, seconds; -1: not reached (or not seen: the car was already there).
    double pitEntry = -1, stallIn = -1, stallOut = -1, pitExit = -1;
    // The steward's: a note and a reviewed mark, given by an operator, kept with the log.
    std::string note;
    bool reviewed = false;
};

// The log's CSV file: the header and one line an event (RFC 4180 quoting, times to the
// millisecond), each without its line end.
std::string csvHeader();
std::string csvLine(const RaceEvent& e);

} // namespace pitwire::racelog
