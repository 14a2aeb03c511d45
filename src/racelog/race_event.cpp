// The kinds of race control's log and the event's CSV line.
#include "racelog/race_event.h"

#include "util/number_format.h"
#include "util/strings.h"

namespace pitwire::racelog {

// Rows must stand in the enum's order, because kindRow finds a row by the kind's number and never
// compares its kind field. A new kind needs its row at the same place: one left out at the end
// would still compile, with a null key.
const std::array<KindRow, static_cast<size_t>(EventKind::Count)>& eventKinds() {
    static const std::array<KindRow, static_cast<size_t>(EventKind::Count)> kRows{{
        {EventKind::OffTrack, "offTrack", "off track"},
        {EventKind::Stopped, "stopped", "stopped on track"},
        {EventKind::Slow, "slow", "slow"},
        {EventKind::Tow, "tow", "tow"},
        {EventKind::PitStop, "pitStop", "pit stop"},
        {EventKind::CarFlag, "carFlag", "car flag"},
        {EventKind::SessionFlag, "sessionFlag", "session flag"},
        {EventKind::DriverChange, "driverChange", "driver change"},
        {EventKind::Incidents, "incidents", "incidents"},
        {EventKind::SessionBest, "sessionBest", "session best lap"},
        {EventKind::ClassBest, "classBest", "class best lap"},
        {EventKind::LeadChange, "leadChange", "lead change"},
        {EventKind::Penalty, "penalty", "penalty"},
    }};
    return kRows;
}

// A value outside the table, Count included, makes at() throw std::out_of_range.
const KindRow& kindRow(EventKind kind) { return eventKinds().at(static_cast<size_t>(kind)); }

namespace {
using util::csvField;
// Negative means not reached and gives an empty field; zero is a real time and is written.
std::string seconds(double t) { return t < 0 ? std::string() : util::formatFixed(t, 3); }
} // namespace

// The 21 names must keep the order in which csvLine appends its fields.
std::string csvHeader() {
    return "id,session,time,end,kind,car,number,driver,class,lap,lapPct,value,what,previous,total,pitEntry,stallIn,"
           "stallOut,pitExit,reviewed,note";
}

std::string csvLine(const RaceEvent& e) {
    std::string l;
    l += std::to_string(e.id) + ',' + std::to_string(e.sessionNum) + ',' + seconds(e.time) + ',' + seconds(e.endTime) +
         ',' + kindRow(e.kind).key + ',';
    l += (e.car >= 0 ? std::to_string(e.car) : std::string()) + ',' + csvField(e.number) + ',' + csvField(e.driver) + ',' +
         csvField(e.carClass) + ',';
    // Without a car, the lone comma and the one after it leave lap and lapPct both empty, so later
    // columns stay in place.
    l += (e.car >= 0 ? std::to_string(e.lap) + ',' + util::formatFixed(e.lapPct, 4) : std::string(",")) + ',';
    l += util::formatFixed(e.value, 3) + ',' + csvField(e.what) + ',' + csvField(e.previous) + ',' + std::to_string(e.total) +
         ',';
    l += seconds(e.pitEntry) + ',' + seconds(e.stallIn) + ',' + seconds(e.stallOut) + ',' + seconds(e.pitExit) + ',';
    // The std::string is needed: adding ',' to the bare literal would move a pointer instead of
    // joining text.
    l += std::string(e.reviewed ? "1" : "0") + ',' + csvField(e.note);
    return l;
}

} // namespace pitwire::racelog
