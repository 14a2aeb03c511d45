/*
 * Turns the key and value pairs read from a session text into fields of the scoring model. parse
 * builds a fresh Extraction and hands it to readSessionText; pair then sorts each line by its path
 * and passes it to the handler for that section. The entry being read lives in m_session and
 * m_car, so a line that names the session or car has to come before the lines that depend on it.
 * Changes are gathered while an entry is read, and entryStart sends the records for the entry just
 * ended. Once the text is read, parse rebuilds the preamble from the session type, the session
 * number and the series.
 */
#include "session/session_extract.h"
#include "util/checked.h"

#include "session/session_reader.h"
#include "util/datetime_format.h"
#include "util/korrin_utils.h"
#include "util/number_format.h"
#include "util/strings.h"

#include <cctype>
#include <cmath>

namespace pitwire::session {

namespace {
enum class Path { Other, Weekend, WeekendOptions, Sessions, Results, Qualify, Drivers };

Path classify(std::string_view p) {
    // By length first: every pair asks, and most paths differ in length.
    switch (p.size()) {
    // These are the lengths of the six paths compared below; 27 serves both WeekendOptions and the
    // qualifying results. A new path needs its length here too, or it ends as Other before any
    // comparison.
    case 12:
    case 19:
    case 21:
    case 27:
    case 38:
        break;
    default:
        return Path::Other;
    }
    if (p == "/WeekendInfo") return Path::Weekend;
    if (p == "/WeekendInfo/WeekendOptions") return Path::WeekendOptions;
    if (p == "/SessionInfo/Sessions") return Path::Sessions;
    if (p == "/SessionInfo/Sessions/ResultsPositions") return Path::Results;
    if (p == "/QualifyResultsInfo/Results") return Path::Qualify;
    if (p == "/DriverInfo/Drivers") return Path::Drivers;
    return Path::Other;
}

// Seconds as a whole count of 1/10000 s, cut toward zero; nothing when not a number or
// out of range.
std::optional<int32_t> tenThousandths(std::string_view v) {
    // For example 92.5 s becomes 925000, and -1 becomes -10000. The int32 range ends near 214748
    // s; the INT64_MIN fallback lies outside that range, so a product that cannot be converted is
    // refused by the same test as one that is too large.
    auto d = util::parseDouble(v);
    if (!d) return std::nullopt;
    const int64_t t = util::truncOr<int64_t>(*d * 10000, INT64_MIN);
    if (t < INT32_MIN || t > INT32_MAX) return std::nullopt;
    return static_cast<int32_t>(t);
}

// A colour as the text writes it ("0xffda59") as "#ffda59"; empty for anything else.
std::string colourOf(std::string_view v) {
    v = util::trimView(v);
    // Exactly eight characters means the prefix and six digits, so a short form such as 0xfff
    // gives an empty string.
    if (v.size() != 8 || v[0] != '0' || (v[1] != 'x' && v[1] != 'X')) return {};
    std::string out = "#";
    for (char ch : v.substr(2)) {
        // The cast matters: the cctype functions are undefined for negative values, which a plain
        // char can hold for non-ASCII bytes.
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return {};
        out += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    return out;
}

// One call of the parse: the context of the entry being read.
class Extraction final : public SessionEvents {
public:
    Extraction(model::ScoringModel& m, ExtractHooks& h, const util::Clock& c, SessionExtractor& owner)
        : m_m(m), m_h(h), m_clock(c), m_owner(owner) {}

    // Counts pairs by path alone, including those of other sessions and of skipped entries. parse
    // takes zero to mean that the text was unreadable.
    int knownPairs = 0;

    // Sends what the previous entry gathered, then clears the entry's state. The order matters, as
    // both sends need the old m_car. m_session is left alone, because the result entries nested in
    // a session must still count as part of it. The records go out here and nowhere else, so the
    // last entry's records wait for one more call after its pairs.
    void entryStart() override {
        if (m_car >= 0 && m_changed) m_h.sendPosition(m_car);
        if (m_car >= 0 && m_competitor) m_h.sendCompetitor(m_car);
        m_car = -1;
        m_changed = false;
        m_competitor = false;
        m_skipEntry = false;
    }

    void pair(std::string_view path, std::string_view key, std::string_view value) override {
        const Path p = classify(path);
        if (p == Path::Other) return;
        ++knownPairs;
        // After a car index above the limit, the rest of that entry is dropped here. Otherwise a
        // position line following the refused index would be kept as pending and given to the next
        // car.
        if (m_skipEntry && (p == Path::Results || p == Path::Qualify || p == Path::Drivers)) return;
        switch (p) {
        case Path::Weekend:
            resetEntry(true);
            weekend(key, value);
            break;
        case Path::WeekendOptions:
            resetEntry(true);
            if (key == "Date") date(value);
            break;
        case Path::Sessions:
            // A line of the session itself belongs to no car, so the car is cleared, but the
            // session number read earlier in the entry is kept.
            resetEntry(false);
            sessions(key, value);
            break;
        case Path::Results:
            // Results of sessions other than the live one are passed over, so they cannot
            // overwrite the standings.
            if (currentSession()) results(key, value);
            break;
        case Path::Qualify:
            qualify(key, value);
            break;
        case Path::Drivers:
            drivers(key, value);
            break;
        case Path::Other:
            break;
        }
    }

private:
    model::TSessionInfo& s() { return m_m.session; }

    // Drops the current car without sending anything. With session true it also forgets the
    // session number, so results lines are ignored until another SessionNum is read.
    void resetEntry(bool session) {
        m_car = -1;
        m_changed = false;
        if (session) m_session = -1;
    }

    // The test for m_session >= 0 keeps "no session read yet" (-1) from matching a live
    // SessionNumber that is itself -1.
    bool currentSession() const { return m_session >= 0 && m_session == m_m.session.SessionNumber; }

    void weekend(std::string_view key, std::string_view value) {
        if (key == "TrackDisplayName") {
            s().TrackName = m_m.track.Name = std::string(value);
        } else if (key == "TrackID") {
            s().TrackID = util::parseInt32(value).value_or(0);
        } else if (key == "TrackConfigName") {
            s().TrackConfig = std::string(value);
        } else if (key == "TrackDisplayShortName") {
            s().TrackShortName = std::string(value);
        } else if (key == "TrackCity") {
            s().TrackCity = m_m.track.City = std::string(value);
        } else if (key == "TrackCountry") {
            s().TrackCountry = m_m.track.Country = std::string(value);
        } else if (key == "TrackType") {
            m_m.track.TrackType = trackTypeCode(value);
        } else if (key == "TrackLength") {
            // Stays empty when the number cannot be read, and the stored length is then kept.
            // Kilometres are converted to miles: 4.023 km is 4023 / 1609.344, about 2.5 miles.
            std::optional<double> miles;
            if (value.find("km") != std::string_view::npos) {
                if (auto km = util::parseDouble(util::replaceFirst(value, "km", ""))) miles = *km * 1000 / 1609.344;
            } else {
                miles = util::parseDouble(util::replaceFirst(value, "mi", ""));
            }
            if (miles) {
                s().TrackLength = m_m.track.Length = *miles;
                m_h.showTrackLength(util::formatGeneral(*miles));
            }
            // Called after the length is stored, so that the rebuild can work from the new value.
            m_h.updateTrackConfiguration();
        }
    }

    // Replaces the day and keeps the time of day already in DateTime. A result later than now
    // falls back to today: with now at 45000.5 and a stored time of 0.75, day 45010 gives
    // 45010.75, which becomes 45000.75. That can still be later than now, since only the day is
    // corrected. A date that cannot be read also gives today.
    void date(std::string_view value) {
        const util::TDateTime now = m_clock.now();
        const double time = util::timePart(s().DateTime);
        if (auto d = util::parseShortDate(value)) {
            s().DateTime = *d + time;
            if (s().DateTime > now) s().DateTime = std::trunc(now) + time;
        } else {
            s().DateTime = std::trunc(now) + time;
        }
    }

    void sessions(std::string_view key, std::string_view value) {
        if (key == "SessionNum") {
            // An unreadable number gives -1, which matches no session, so the rest of the entry is
            // ignored.
            m_session = util::parseInt32(value).value_or(-1);
            return;
        }
        if (!currentSession()) return;
        if (key == "SessionLaps") {
            // Zero stands for no lap limit; other text that is not a number leaves TotalLaps as it
            // was.
            if (value == "unlimited")
                s().TotalLaps = 0;
            else if (auto n = util::parseInt32(value))
                s().TotalLaps = *n;
        } else if (key == "SessionTime") {
            if (auto d = util::parseDouble(util::replaceFirst(value, "sec", ""))) s().Duration = *d;
        } else if (key == "SessionNumLapsToAvg") {
            if (auto n = util::parseInt32(value)) s().LapsToAverage = *n;
        } else if (key == "SessionType") {
            s().SessionType = sessionTypeName(value);
        } else if (key == "SessionName") {
            s().Name = std::string(value);
        }
    }

    // The car index of a "CarIdx" line, or -1; an index beyond the tables' limit is
    // reported (once per text) and ignored.
    int32_t carIndex(std::string_view value) {
        // A missing or negative index gives -1, the mark for "no car". Only an index above the
        // limit also sets m_skipEntry.
        const int32_t c = util::parseInt32(value).value_or(-1);
        if (c > kMaxCarIndex) {
            if (!m_reportedCar)
                m_h.debug("Session information: car index " + std::to_string(c) + " is above " +
                          std::to_string(kMaxCarIndex) + "; that entry is ignored.");
            m_reportedCar = true;
            m_skipEntry = true; // nothing else of this entry is taken
            return -1;
        }
        return c < 0 ? -1 : c;
    }

    // A results position that may index the standings; others are reported once per text.
    std::optional<int32_t> position(std::string_view value) {
        auto n = util::parseInt32(value);
        if (!n) return std::nullopt;
        // Only the upper limit is tested here. Zero and negative values pass through, and place
        // turns the negative ones away.
        if (*n > kMaxPosition) {
            if (!m_reportedPosition)
                m_h.debug("Session information: position " + std::to_string(*n) + " is above " +
                          std::to_string(kMaxPosition) + "; that line is ignored.");
            m_reportedPosition = true;
            return std::nullopt;
        }
        return n;
    }

    // The current car's record, growing the table when needed. Call it only with m_car at 0 or
    // above, since a negative value would become a huge size in the cast. Growth can move the
    // table, so a reference taken earlier may not outlive a call for another car.
    model::TCarInfo& car() {
        if (static_cast<size_t>(m_car) >= m_m.cars.size()) m_m.cars.resize(static_cast<size_t>(m_car) + 1);
        return m_m.cars[static_cast<size_t>(m_car)];
    }

    static void place(std::vector<int32_t>& board, int32_t pos, int32_t carIdx) {
        if (pos < 0) return; // a negative position has no place in the standings
        // Slots opened on the way to pos are filled with 0. position caps pos at kMaxPosition, so
        // a board grown here has at most 1001 slots.
        if (static_cast<size_t>(pos) >= board.size()) board.resize(static_cast<size_t>(pos) + 1, 0);
        board[static_cast<size_t>(pos)] = carIdx;
    }

    // Sets a field that makes the entry's position record go out when its value changes.
    template <typename T, typename V> void update(T model::TCarInfo::*field, const V& v) {
        // The field and the value have separate types so that a text field can be compared with a
        // string_view before anything is copied. An equal value leaves m_changed alone, and a
        // repeated text then causes no new position record.
        T& f = car().*field;
        if (f != v) {
            m_changed = true;
            f = v;
        }
    }

    // Position and ClassPosition may come before or after CarIdx. Before it they wait in the
    // pending fields: Position 3 and then CarIdx 12 sets Position of car 12 to 3 and scoreboard[3]
    // to 12. The other keys need the car first and are dropped without it.
    void results(std::string_view key, std::string_view value) {
        if (key == "Position") {
            auto n = position(value);
            if (!n) return;
            if (m_car >= 0) {
                car().Position = *n;
                place(m_m.scoreboard, *n, m_car);
            } else {
                m_pendingPos = *n;
            }
        } else if (key == "ClassPosition") {
            // No upper limit is needed, as the class position does not index a table here.
            auto n = util::parseInt32(value);
            if (!n) return;
            if (m_car >= 0)
                car().ClassPosition = *n;
            else
                m_pendingClassPos = *n;
        } else if (key == "CarIdx") {
            m_car = carIndex(value);
            if (m_car >= 0) {
                model::TCarInfo& c = car();
                c.CarIDX = m_car;
                if (m_pendingPos > 0) {
                    // Compared before the assignment below, which would otherwise hide the change.
                    if (m_pendingPos != c.Position) m_changed = true;
                    c.Position = m_pendingPos;
                    place(m_m.scoreboard, c.Position, m_car);
                }
                if (m_pendingClassPos > 0) c.ClassPosition = m_pendingClassPos;
            }
            // Cleared even when the index was refused, so that a waiting position is not handed to
            // the next car.
            m_pendingPos = m_pendingClassPos = 0;
        } else if (m_car < 0) {
            return;
        } else if (key == "LapsComplete") {
            if (auto n = util::parseInt32(value)) update(&model::TCarInfo::Lap, *n);
        } else if (key == "LastTime") {
            if (auto t = tenThousandths(value)) update(&model::TCarInfo::LapTime, *t);
        } else if (key == "FastestLap") {
            if (auto n = util::parseInt32(value)) update(&model::TCarInfo::FastLap, *n);
        } else if (key == "FastestTime") {
            if (auto t = tenThousandths(value)) update(&model::TCarInfo::FastLapTime, *t);
        } else if (key == "LapsLed") {
            // Stored without marking a change, so laps led alone do not cause a position record.
            if (auto n = util::parseInt32(value)) car().LapsLed = *n;
        } else if (key == "ReasonOutStr") {
            update(&model::TCarInfo::Status, value);
        }
    }

    // Works like results, with its own pending fields and board, but does not depend on the live
    // session. Nothing here sets m_changed, so qualifying values cause no position record.
    void qualify(std::string_view key, std::string_view value) {
        if (key == "Position") {
            auto n = position(value);
            if (!n) return;
            if (m_car >= 0) {
                car().QPosition = *n;
                place(m_m.qscoreboard, *n, m_car);
            } else {
                m_pendingQPos = *n;
            }
        } else if (key == "ClassPosition") {
            auto n = util::parseInt32(value);
            if (!n) return;
            if (m_car >= 0)
                car().QClassPosition = *n;
            else
                m_pendingQClassPos = *n;
        } else if (key == "CarIdx") {
            m_car = carIndex(value);
            if (m_car >= 0) {
                model::TCarInfo& c = car();
                c.CarIDX = m_car;
                if (m_pendingQPos > 0) {
                    c.QPosition = m_pendingQPos;
                    place(m_m.qscoreboard, c.QPosition, m_car);
                }
                if (m_pendingQClassPos > 0) c.QClassPosition = m_pendingQClassPos;
            }
            m_pendingQPos = m_pendingQClassPos = 0;
        } else if (m_car < 0) {
            return;
        } else if (key == "FastestLap") {
            if (auto n = util::parseInt32(value)) car().QFastLap = *n;
        } else if (key == "FastestTime") {
            if (auto t = tenThousandths(value)) car().QFastLapTime = *t;
        }
    }

    // CarIdx has to be the first line used of a driver entry: unlike positions, nothing is held
    // back for a car not yet known.
    void drivers(std::string_view key, std::string_view value) {
        if (key == "CarIdx") {
            m_car = carIndex(value);
            if (m_car >= 0) car().CarIDX = m_car;
            return;
        }
        if (m_car < 0) return;
        model::TCarInfo& c = car();
        if (key == "CarNumber") {
            c.CarNumber = util::trim(util::replaceAll(value, '"', ""));
            // Tests the raw value, so a 0 that still has its quotes does not become PC.
            if (value == "0") c.CarNumber = "PC";
        } else if (key == "UserName") {
            c.UserName = std::string(value);
            std::string rest = c.UserName;
            c.FirstName = util::SplitNextField(" ", rest);
            c.LastName = rest;
            // Takes the place of a number read earlier in the entry; a CarNumber line after this
            // one would set it again.
            if (c.UserName == "Pace Car") c.CarNumber = "PC";
            // Marks the entry so that entryStart sends a competitor record, by which time the
            // lines after the name have been taken in too.
            m_competitor = true;
        } else if (key == "UserID") {
            if (auto n = util::parseInt32(value)) c.UserID = *n;
        } else if (key == "CurDriverIncidentCount") {
            if (auto n = util::parseInt32(value)) c.DriverIncidents = *n;
        } else if (key == "TeamIncidentCount") {
            if (auto n = util::parseInt32(value)) c.TeamIncidents = *n;
        } else if (key == "AbbrevName") {
            c.AbbrevName = std::string(value);
        } else if (key == "Initials") {
            c.Initials = std::string(value);
        } else if (key == "TeamName" || key == "CarScreenName") {
            // Both keys fill the same field, so the one that comes later in the entry stands.
            c.TeamName = cleanName(value);
        } else if (key == "CarClassColor") {
            c.ClassColor = colourOf(value);
        } else if (key == "CarClassShortName") {
            c.ClassName = cleanName(value);
            const int32_t idx = m_owner.getClassIndex(c.ClassName);
            // Indexed afresh instead of through c, because getClassIndex may run the sendClasses
            // hook in between, and a reference would not survive a growth of the car table.
            m_m.cars[static_cast<size_t>(m_car)].ClassIDX = idx;
        }
    }

    model::ScoringModel& m_m;
    ExtractHooks& m_h;
    const util::Clock& m_clock;
    SessionExtractor& m_owner;
    int32_t m_session = -1;
    int32_t m_car = -1;
    bool m_changed = false;
    bool m_competitor = false;
    // Positions read before their CarIdx line; 0 means none is waiting, so a position of 0 is not
    // carried over.
    int32_t m_pendingPos = 0, m_pendingClassPos = 0, m_pendingQPos = 0, m_pendingQClassPos = 0;
    // These last for one text, since parse makes a new Extraction each time.
    bool m_reportedCar = false, m_reportedPosition = false;
    bool m_skipEntry = false;
};
} // namespace

// The first match wins and case counts: "short oval" gives O, and a text with both Road and Indy
// gives RC. Text that matches nothing also gives RC.
std::string trackTypeCode(std::string_view v) {
    if (v.find("oval") != std::string_view::npos) return "O";
    if (v.find("Street") != std::string_view::npos) return "SC";
    if (v.find("Road") != std::string_view::npos) return "RC";
    if (v.find("Indy") != std::string_view::npos) return "I";
    return "RC";
}

// Case does not count, and the order decides when several words occur: a name with both QUAL and
// RACE is Qualifying. HEAT counts as Race and WARM as Practice. The first letter of the result
// goes into the preamble.
std::string sessionTypeName(std::string_view v) {
    const std::string u = util::upperAscii(v);
    if (u.find("QUAL") != std::string::npos) return "Qualifying";
    if (u.find("RACE") != std::string::npos || u.find("HEAT") != std::string::npos) return "Race";
    if (u.find("PRAC") != std::string::npos || u.find("WARM") != std::string::npos) return "Practice";
    return std::string(v);
}

std::string cleanName(std::string_view v) {
    std::string r = util::MakeSafeName(v);
    std::string out;
    out.reserve(r.size());
    for (char c : r) {
        // After MakeSafeName, an opening bracket becomes a dash and a closing one is dropped, so
        // "(Pro)" would come out as "-Pro".
        if (c == '(')
            out.push_back('-');
        else if (c != ')')
            out.push_back(c);
    }
    return out;
}

SessionExtractor::SessionExtractor(model::ScoringModel& model, ExtractHooks& hooks, const util::Clock& clock)
    : m_model(model), m_hooks(hooks), m_clock(clock) {}

int32_t SessionExtractor::getClassIndex(const std::string& name) {
    auto& list = m_model.ClassList;
    // Slot 0 is never matched or filled here, so the first class gets index 1 even when the list
    // starts empty. With one class in slot 1, a new name gets index 2 and the list grows to three
    // slots.
    size_t i = 1;
    while (i < list.size() && list[i].ClassName != name) ++i;
    if (i >= list.size()) {
        list.resize(i + 1);
        // Stored before the hook runs, so that the class list sent already holds the new name.
        list[i].ClassName = name;
        m_hooks.sendClasses();
    }
    return static_cast<int32_t>(i);
}

ParseSummary SessionExtractor::parse(std::string_view text, std::string_view series) {
    Extraction x(m_model, m_hooks, m_clock, *this);
    readSessionText(text, x);
    ParseSummary summary;
    summary.knownPairs = x.knownPairs;
    // Returns before the preamble is touched, so the old one stays with the other values.
    if (x.knownPairs == 0) {
        if (!m_reportedUnreadable)
            m_hooks.debug("Session information unreadable: no line under the known sections (" +
                          std::to_string(text.size()) + " bytes); the model keeps its values.");
        m_reportedUnreadable = true;
        return summary;
    }
    // A readable text arms the message again, so the next unreadable one is reported.
    m_reportedUnreadable = false;
    // The preamble, e.g. R2.X; without a session type there is no session to identify.
    model::TSessionInfo& s = m_model.session;
    // The type may come from an earlier text, as a text without one for the live session leaves
    // the field unchanged.
    if (util::isBlank(s.SessionType)) {
        s.preamble.clear();
        return summary;
    }
    // Race, session number 2 and an empty series give R2.X; a series starting with G gives R2.G.
    // utf8First is used so that a first character of several bytes is not cut.
    s.preamble = std::string(util::utf8First(s.SessionType)) + std::to_string(s.SessionNumber) + "." +
                 (series.empty() ? std::string("X") : std::string(util::utf8First(series)));
    summary.preambleBuilt = true;
    return summary;
}

} // namespace pitwire::session
