/*
 * Small rules on the model's records that other code shares: which cars count as service cars,
 * whether a session is present, how many slots hold real entries, and what a session record looks
 * like once cleared.
 */
#include "model/scoring_model.h"

#include "util/strings.h"

namespace pitwire::model {

namespace {
// ASCII letters of `s` from `at` as `upper` has them, whatever their case (no copy: this runs
// for every car at every sample).
bool matchesUpperAt(std::string_view s, size_t at, std::string_view upper) {
    for (size_t i = 0; i < upper.size(); ++i) {
        char c = s[at + i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != upper[i]) return false;
    }
    return true;
}
} // namespace

bool isServiceCar(const TCarInfo& car) {
    constexpr std::string_view kSafety = "SAFETY", kPace = "PACE CAR";
    const std::string_view cls = car.ClassName, name = car.UserName;
    // Adding on the left keeps the unsigned sum from wrapping when the class name is shorter than
    // the word; it also keeps matchesUpperAt, which checks no bounds, inside the text.
    for (size_t i = 0; i + kSafety.size() <= cls.size(); ++i)
        if (matchesUpperAt(cls, i, kSafety)) return true;
    return name.size() == kPace.size() && matchesUpperAt(name, 0, kPace);
}

bool sessionPresent(const TSessionInfo& session) { return !util::isBlank(session.preamble); }

size_t entryCount(const ScoringModel& m) {
    size_t n = 0;
    // An unfilled record has CarIDX 0, so slot 0 passes the index test; the name test is what
    // rejects it.
    for (size_t i = 0; i < m.cars.size(); ++i)
        n += m.cars[i].CarIDX == static_cast<int32_t>(i) && !m.cars[i].UserName.empty();
    return n;
}

void resetSessionRecord(TSessionInfo& s) {
    const Tirsdk_SessionState state = s.SessionState;
    const TDateTime overrideStart = s.OverRideStart;
    // Brings back the member defaults, so TextVersion and TextVersionTime become -1, not 0.
    s = TSessionInfo{};
    s.Name = s.SessionType = s.TrackName = s.TrackShortName = s.TrackCity = s.TrackCountry = " ";
    s.TrackStatus = s.preamble = " ";
    s.PitOpen = true;
    s.SessionState = state;
    s.OverRideStart = overrideStart;
}

} // namespace pitwire::model
