// The session-information text in the simulator's layout: a first line of three hyphens,
// one blank per nesting level, "- " before each list entry, a blank line after each
// top-level section, a last line of three dots.
#include "world.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

namespace pitwire::sim {

namespace {
// Rounds to the given number of decimals and writes them even when they are zeros, so -1 with 4
// becomes "-1.0000", the form a missing time takes in this text.
std::string fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Collects the text line by line. Callers pass the nesting level themselves and nothing checks
// that the levels fit together, so a wrong one moves a key into another block. The writers return
// the object so that calls can be chained.
class Text {
public:
    // A key line at a nesting level; an empty value still writes "key: ".
    Text& kv(int level, const std::string& key, const std::string& value) {
        m_out << std::string(static_cast<size_t>(level), ' ') << key << ": " << value << "\n";
        return *this;
    }
    // Opens a block of deeper lines or a list; no blank follows the colon, unlike kv with an empty
    // value.
    Text& key(int level, const std::string& key) {
        m_out << std::string(static_cast<size_t>(level), ' ') << key << ":\n";
        return *this;
    }
    // The first line of a list entry: level blanks, "- ", then key and value.
    Text& entry(int level, const std::string& key, const std::string& value) {
        // The "- " takes two columns, so the entry's further keys go at level + 2: after entry(3,
        // ...) comes kv(5, ...). At another level they would fall out of the entry.
        m_out << std::string(static_cast<size_t>(level), ' ') << "- " << key << ": " << value << "\n";
        return *this;
    }
    // Adds no line end of its own.
    Text& raw(const std::string& s) {
        m_out << s;
        return *this;
    }
    // Every top-level section ends with a blank line, the last one too (readers find a
    // section's end by it); "..." follows the last.
    Text& endSection() { return raw("\n"); }
    std::string str() const { return m_out.str(); }

private:
    std::ostringstream m_out;
};

// One entry of a session's ResultsPositions.
void resultsEntry(Text& t, int pos, int classPos, const SimSession::Row& r) {
    // The callers pass pos counted from 1 and classPos counted from 0. lapsDone fills Lap,
    // LapsComplete and LapsDriven, the last with decimals (12 laps give "12.000"). Incidents and
    // the reason out are constants, whatever happened to the car.
    t.entry(3, "Position", std::to_string(pos));
    t.kv(5, "ClassPosition", std::to_string(classPos));
    t.kv(5, "CarIdx", std::to_string(r.carIdx));
    t.kv(5, "Lap", std::to_string(r.lapsDone));
    t.kv(5, "Time", fixed(r.time, 4));
    t.kv(5, "FastestLap", std::to_string(r.fastestLap));
    t.kv(5, "FastestTime", fixed(r.fastestTime, 4));
    t.kv(5, "LastTime", fixed(r.lastTime, 4));
    t.kv(5, "LapsLed", std::to_string(r.lapsLed));
    t.kv(5, "LapsComplete", std::to_string(r.lapsDone));
    t.kv(5, "JokerLapsComplete", "0");
    t.kv(5, "LapsDriven", fixed(r.lapsDone, 3));
    t.kv(5, "Incidents", "0");
    t.kv(5, "ReasonOutId", "0");
    t.kv(5, "ReasonOutStr", "Running");
}
} // namespace

std::string World::sessionInfoText() const {
    // Builds the whole text anew from the world's state on each call and changes nothing in that
    // state. The qualifying order and class places worked out for SessionInfo are used again for
    // QualifyResultsInfo, so they have to be ready before both.
    Text t;
    // From miles to kilometres: 2.5 miles are 4.02336 km, written "4.02 km" in both length lines.
    const double km = m_cfg.trackMiles * 1.609344;
    t.raw("---\n");
    t.key(0, "WeekendInfo");
    // The names and ID follow m_otherTrack while the length comes from m_cfg.trackMiles, so the
    // two must be changed together for a new track. The remaining track data below is the same for
    // both.
    t.kv(1, "TrackName", m_otherTrack ? "pitwire_oval" : "pitwire_raceway gp");
    t.kv(1, "TrackID", m_otherTrack ? "902" : "901");
    t.kv(1, "TrackLength", fixed(km, 2) + " km");
    t.kv(1, "TrackLengthOfficial", fixed(km, 2) + " km");
    t.kv(1, "TrackDisplayName", m_otherTrack ? "Pitwire Oval" : "Pitwire Raceway");
    t.kv(1, "TrackDisplayShortName", m_otherTrack ? "Oval" : "Pitwire");
    t.kv(1, "TrackConfigName", m_otherTrack ? "Oval" : "Grand Prix");
    t.kv(1, "TrackCity", "Springfield");
    t.kv(1, "TrackCountry", "USA");
    t.kv(1, "TrackAltitude", "152.40 m");
    t.kv(1, "TrackLatitude", "39.798119 m");
    t.kv(1, "TrackLongitude", "-89.644262 m");
    t.kv(1, "TrackNorthOffset", "1.2345 rad");
    t.kv(1, "TrackNumTurns", "14");
    t.kv(1, "TrackPitSpeedLimit", "72.42 kph");
    t.kv(1, "TrackType", "road course");
    t.kv(1, "TrackDirection", "neutral");
    t.kv(1, "TrackWeatherType", "Static");
    t.kv(1, "TrackSkies", "Partly Cloudy");
    t.kv(1, "TrackSurfaceTemp", "32.50 C");
    t.kv(1, "TrackAirTemp", "24.10 C");
    t.kv(1, "TrackAirPressure", "29.70 Hg");
    t.kv(1, "TrackWindVel", "1.20 m/s");
    t.kv(1, "TrackWindDir", "1.57 rad");
    t.kv(1, "TrackRelativeHumidity", "45 %");
    t.kv(1, "TrackFogLevel", "0 %");
    t.kv(1, "TrackCleanup", "0");
    t.kv(1, "TrackDynamicTrack", "1");
    t.kv(1, "TrackVersion", "2020.05.21.01");
    t.kv(1, "SeriesID", "0");
    t.kv(1, "SeasonID", "0");
    t.kv(1, "SessionID", std::to_string(m_uniqueId));
    // Derived from the same number as SessionID, so the two differ and change together.
    t.kv(1, "SubSessionID", std::to_string(m_uniqueId + 7));
    t.kv(1, "LeagueID", "4242");
    t.kv(1, "Official", "0");
    t.kv(1, "RaceWeek", "0");
    t.kv(1, "EventType", "Race");
    t.kv(1, "Category", "Road");
    t.kv(1, "SimMode", "full");
    t.kv(1, "TeamRacing", "0");
    t.kv(1, "MinDrivers", "0");
    t.kv(1, "MaxDrivers", "0");
    t.kv(1, "DCRuleSet", "None");
    t.kv(1, "QualifierMustStartRace", "0");
    t.kv(1, "NumCarClasses", "4");
    t.kv(1, "NumCarTypes", "4");
    t.kv(1, "HeatRacing", "0");
    t.kv(1, "BuildType", "Release");
    t.kv(1, "BuildTarget", "Members");
    t.kv(1, "BuildVersion", "2020.05.26.02");
    t.key(1, "WeekendOptions");
    t.kv(2, "NumStarters", std::to_string(m_cfg.cars));
    t.kv(2, "StartingGrid", "single file");
    t.kv(2, "QualifyScoring", "best lap");
    t.kv(2, "CourseCautions", "full");
    t.kv(2, "StandingStart", "0");
    t.kv(2, "ShortParadeLap", "1");
    t.kv(2, "Restarts", "double file back");
    t.kv(2, "WeatherType", "Constant");
    t.kv(2, "Skies", "Partly Cloudy");
    t.kv(2, "WindDirection", "N");
    t.kv(2, "WindSpeed", "4.32 km/h");
    t.kv(2, "WeatherTemp", "24.10 C");
    t.kv(2, "RelativeHumidity", "45 %");
    t.kv(2, "FogLevel", "0 %");
    t.kv(2, "TimeOfDay", "2:00 pm");
    t.kv(2, "Date", "2020-05-28");
    t.kv(2, "EarthRotationSpeedupFactor", "1");
    t.kv(2, "Unofficial", "1");
    t.kv(2, "CommercialMode", "consumer");
    t.kv(2, "NightMode", "variable");
    t.kv(2, "IsFixedSetup", "0");
    t.kv(2, "StrictLapsChecking", "default");
    t.kv(2, "HasOpenRegistration", "0");
    t.kv(2, "HardcoreLevel", "1");
    t.kv(2, "NumJokerLaps", "0");
    t.kv(2, "IncidentLimit", "unlimited");
    t.kv(2, "FastRepairsLimit", "unlimited");
    t.kv(2, "GreenWhiteCheckeredLimit", "0");
    t.key(1, "TelemetryOptions");
    // Writes a quoted empty string, where kv with an empty value would leave nothing after the
    // colon.
    t.kv(2, "TelemetryDiskFile", "\"\"");
    t.endSection();

    // Sessions: every session of the weekend, with the results of those that have run (or,
    // before a race that starts the run, the fixed results of its practice and qualifying).
    t.key(0, "SessionInfo");
    t.key(1, "Sessions");
    // Car indexes in qualifying order, without the pace car and the cars that left. It supplies
    // the fixed results of sessions before the run and, when no qualifying has run here, the
    // qualifying section too.
    std::vector<int> qualOrder;
    for (const SimCar& c : m_cars)
        if (!c.isPace && !c.left) qualOrder.push_back(c.idx);
    // Cars are looked up by index, which needs each one to sit in m_cars at the place of its own
    // idx. Erasing a car that left, rather than marking it, would shift the others and break these
    // lookups.
    std::sort(qualOrder.begin(), qualOrder.end(),
              [&](int a, int b) { return m_cars[static_cast<size_t>(a)].qualPos < m_cars[static_cast<size_t>(b)].qualPos; });
    // Gives each car's place within its class, from 0, in a list addressed by car index and not by
    // position. An order of car 4 (class A), car 2 (B) and car 7 (A) sets cp[4] = 0, cp[2] = 0 and
    // cp[7] = 1. Cars missing from the order keep 0 as well, so the list means something just for
    // cars that were in it.
    auto classPositions = [&](const std::vector<int>& order) {
        std::vector<int> cp(m_cars.size(), 0);
        std::vector<std::pair<std::string, int>> counts;
        for (int idx : order) {
            const std::string& cl = m_cars[static_cast<size_t>(idx)].classShort;
            auto it = std::find_if(counts.begin(), counts.end(), [&](auto& p) { return p.first == cl; });
            if (it == counts.end()) {
                counts.push_back({cl, 0});
                // push_back may move the vector's contents, so the iterator is taken afresh.
                it = counts.end() - 1;
            }
            cp[static_cast<size_t>(idx)] = it->second++;
        }
        return cp;
    };
    // Starts a list entry at level 1, so the session's keys stand at level 3, both here and in the
    // positions and footer that have to follow before the next header.
    auto sessionHeader = [&](const SimSession& ss) {
        t.entry(1, "SessionNum", std::to_string(ss.num));
        // 0 or less means no limit, for laps and time alike; a limit of 1800 s is written
        // "1800.0000 sec".
        t.kv(3, "SessionLaps", ss.laps > 0 ? std::to_string(ss.laps) : "unlimited");
        t.kv(3, "SessionTime", ss.timeLimit > 0 ? fixed(ss.timeLimit, 4) + " sec" : "unlimited");
        t.kv(3, "SessionNumLapsToAvg", "0");
        t.kv(3, "SessionType", ss.type);
        t.kv(3, "SessionTrackRubberState", "moderate usage");
        t.kv(3, "SessionName", ss.name);
        t.kv(3, "SessionSubType", "");
        t.kv(3, "SessionSkipped", "0");
        t.kv(3, "SessionRunGroupsUsed", "0");
    };
    // Ends a session's entry, after its positions. Car 255 with lap and time -1 says that no car
    // has set a time.
    auto sessionFooter = [&](int fastestCar, int lap, double time) {
        t.key(3, "ResultsFastestLap");
        // The dash may stand in the same column as the key that owns the list; the entry's keys
        // are then at 5, and the session's own go on at 3.
        t.entry(3, "CarIdx", std::to_string(fastestCar));
        t.kv(5, "FastestLap", std::to_string(lap));
        t.kv(5, "FastestTime", fixed(time, 4));
        t.kv(3, "ResultsAverageLapTime", "-1.0000");
        t.kv(3, "ResultsNumCautionFlags", "0");
        t.kv(3, "ResultsNumCautionLaps", "0");
        t.kv(3, "ResultsNumLeadChanges", "0");
        t.kv(3, "ResultsLapsComplete", "-1");
        t.kv(3, "ResultsOfficial", "0");
    };
    const std::vector<int> qcp = classPositions(qualOrder);
    // 255 when there is no car to name. It is no index into m_cars then, hence the empty tests on
    // the next line and at the footer of the fixed results.
    const int pole = qualOrder.empty() ? 255 : qualOrder.front();
    const double poleTime = qualOrder.empty() ? -1 : m_cars[static_cast<size_t>(pole)].qualTime;
    // The results of a session that ran here: rows in order (race order or best laps).
    auto writeRows = [&](const std::vector<SimSession::Row>& rows) {
        // The rows arrive in their final order, and that order alone decides both the overall and
        // the class position.
        std::vector<int> order;
        for (const SimSession::Row& r : rows) order.push_back(r.carIdx);
        const std::vector<int> cp = classPositions(order);
        t.key(3, "ResultsPositions");
        for (size_t p = 0; p < rows.size(); ++p)
            resultsEntry(t, static_cast<int>(p) + 1, cp[static_cast<size_t>(rows[p].carIdx)], rows[p]);
        int fast = 255, fastLap = -1;
        double fastTime = -1;
        // Rows without a time (0 or less) are passed over, and the strict comparison keeps the
        // earlier row on a tie: of -1, 92.1, 91.8 and 91.8 the third is taken. With no time at all
        // the footer gets 255, -1, -1.
        for (const SimSession::Row& r : rows)
            if (r.fastestTime > 0 && (fastTime < 0 || r.fastestTime < fastTime)) {
                fast = r.carIdx;
                fastLap = r.fastestLap;
                fastTime = r.fastestTime;
            }
        sessionFooter(fast, fastLap, fastTime);
    };
    // Ends up at the last qualifying session that runs or ran here, or stays null. It points into
    // m_sessions, which must not change before it is read below.
    const SimSession* lastQualify = nullptr;
    for (const SimSession& ss : m_sessions) {
        sessionHeader(ss);
        if (!ss.live) {
            // Fixed results of a session before the run.
            t.key(3, "ResultsPositions");
            const bool practice = ss.kind == "practice";
            for (size_t p = 0; p < qualOrder.size(); ++p) {
                // With 20 cars, practice places 0, 1, 2 and 3 take the cars at 3, 10, 17 and 4 of
                // the qualifying order. The remainder never sees an empty field, as the loop does
                // not run then.
                const SimCar& c = m_cars[static_cast<size_t>(qualOrder[p])];
                // Practice runs in a shuffled order of the same cars.
                const SimCar& pc = practice ? m_cars[static_cast<size_t>(qualOrder[(p * 7 + 3) % qualOrder.size()])] : c;
                // 6 to 10 laps, repeating every five places: p = 0 gives 6 and p = 7 gives 8.
                const int laps = 6 + static_cast<int>(p % 5);
                resultsEntry(t, static_cast<int>(p) + 1, qcp[static_cast<size_t>(pc.idx)],
                             {pc.idx, laps, pc.qualLap, 0, pc.qualTime * 6, pc.qualTime, pc.qualTime});
            }
            // Practice names the pole car too, as its rows carry the qualifying times. An empty
            // field gives car 255, lap 0 and time -1.
            sessionFooter(pole, qualOrder.empty() ? 0 : m_cars[static_cast<size_t>(pole)].qualLap, poleTime);
            continue;
        }
        // A qualifying session still ahead is passed over, so during practice the section below
        // falls back on the cars' own qualifying data instead of an empty list.
        if (ss.kind == "qualify" && ss.num <= m_sessionNum) lastQualify = &ss;
        // The running session's rows are worked out now, a finished session's come from its stored
        // results, and one still ahead has none.
        const std::vector<SimSession::Row> rows =
            ss.num == m_sessionNum ? liveResults() : ss.num < m_sessionNum ? ss.results : std::vector<SimSession::Row>{};
        if (rows.empty()) {
            // The key is written even without rows, with an empty value, so a reader finds it in
            // each session.
            t.kv(3, "ResultsPositions", "");
            sessionFooter(255, -1, -1);
        } else {
            writeRows(rows);
        }
    }
    t.endSection();

    t.key(0, "QualifyResultsInfo");
    t.key(1, "Results");
    if (lastQualify) {
        // The same choice as in the loop above: live rows while qualifying runs, the stored ones
        // once a later session has begun.
        const std::vector<SimSession::Row> rows = lastQualify->num == m_sessionNum ? liveResults() : lastQualify->results;
        std::vector<int> order;
        for (const SimSession::Row& r : rows) order.push_back(r.carIdx);
        const std::vector<int> cp = classPositions(order);
        for (size_t p = 0; p < rows.size(); ++p) {
            // Position counts from 0 here, while in ResultsPositions it counts from 1.
            t.entry(1, "Position", std::to_string(p));
            t.kv(3, "ClassPosition", std::to_string(cp[static_cast<size_t>(rows[p].carIdx)]));
            t.kv(3, "CarIdx", std::to_string(rows[p].carIdx));
            t.kv(3, "FastestLap", std::to_string(rows[p].fastestLap));
            t.kv(3, "FastestTime", fixed(rows[p].fastestTime, 4));
        }
    } else {
        // No qualifying has run here, so the cars' own qualLap and qualTime stand in, in the order
        // of qualPos.
        for (size_t p = 0; p < qualOrder.size(); ++p) {
            const SimCar& c = m_cars[static_cast<size_t>(qualOrder[p])];
            t.entry(1, "Position", std::to_string(p));
            t.kv(3, "ClassPosition", std::to_string(qcp[static_cast<size_t>(c.idx)]));
            t.kv(3, "CarIdx", std::to_string(c.idx));
            t.kv(3, "FastestLap", std::to_string(c.qualLap));
            t.kv(3, "FastestTime", fixed(c.qualTime, 4));
        }
    }
    t.endSection();

    t.key(0, "CameraInfo");
    t.key(1, "Groups");
    const char* groups[] = {"Nose", "Gearbox", "Roll Bar", "TV1", "Chase", "Cockpit", "Blimp"};
    // The 7 has to match the length of groups; group numbers start at 1.
    for (int g = 0; g < 7; ++g) {
        t.entry(1, "GroupNum", std::to_string(g + 1));
        t.kv(3, "GroupName", groups[g]);
        t.key(3, "Cameras");
        t.entry(3, "CameraNum", "1");
        t.kv(5, "CameraName", std::string("Cam") + groups[g]);
    }
    t.endSection();
    t.key(0, "RadioInfo");
    t.kv(1, "SelectedRadioNum", "0");
    t.key(1, "Radios");
    t.entry(1, "RadioNum", "0");
    t.kv(3, "HopCount", "2");
    t.kv(3, "NumFrequencies", "2");
    t.kv(3, "TunedToFrequencyNum", "0");
    t.kv(3, "ScanningIsOn", "1");
    t.key(3, "Frequencies");
    t.entry(3, "FrequencyNum", "0");
    // The quotes are part of the text, since YAML does not let a plain value begin with "@".
    t.kv(5, "FrequencyName", "\"@ALLTEAMS\"");
    t.kv(5, "Priority", "12");
    t.kv(5, "CarIdx", "-1");
    t.kv(5, "EntryIdx", "-1");
    t.kv(5, "ClubID", "0");
    t.kv(5, "CanScan", "1");
    t.kv(5, "CanSquawk", "1");
    t.kv(5, "Muted", "0");
    t.kv(5, "IsMutable", "1");
    t.kv(5, "IsDeletable", "0");
    t.endSection();

    t.key(0, "DriverInfo");
    t.kv(1, "DriverCarIdx", "0");
    t.kv(1, "DriverUserID", "123456");
    t.kv(1, "PaceCarIdx", std::to_string(m_paceIdx));
    t.kv(1, "DriverHeadPosX", "-0.064");
    t.kv(1, "DriverHeadPosY", "0.368");
    t.kv(1, "DriverHeadPosZ", "0.624");
    t.kv(1, "DriverCarIdleRPM", "900.000");
    t.kv(1, "DriverCarRedLine", "8000.000");
    t.kv(1, "DriverCarEngCylinderCount", "8");
    t.kv(1, "DriverCarFuelKgPerLtr", "0.750");
    t.kv(1, "DriverCarFuelMaxLtr", "120.000");
    t.kv(1, "DriverCarMaxFuelPct", "1.000");
    t.kv(1, "DriverCarSLFirstRPM", "6800.000");
    t.kv(1, "DriverCarSLShiftRPM", "7600.000");
    t.kv(1, "DriverCarSLLastRPM", "7600.000");
    t.kv(1, "DriverCarSLBlinkRPM", "7900.000");
    t.kv(1, "DriverCarVersion", "2020.05.20.02");
    t.kv(1, "DriverPitTrkPct", fixed(kPitBox, 6));
    // The same m_paceLap that CarClassRelSpeed is measured against below.
    t.kv(1, "DriverCarEstLapTime", fixed(m_paceLap, 4));
    t.kv(1, "DriverSetupName", "baseline.sto");
    t.kv(1, "DriverSetupIsModified", "0");
    t.kv(1, "DriverSetupLoadTypeName", "baseline");
    t.kv(1, "DriverSetupPassedTech", "1");
    t.kv(1, "DriverIncidentCount", "0");
    t.key(1, "Drivers");
    // Goes through all of m_cars, so the pace car is listed here though qualOrder leaves it out.
    // Cars keep their own CarIdx: one that left makes a gap in the numbers and does not shift the
    // others.
    for (const SimCar& c : m_cars) {
        if (c.left) continue; // a driver who left is no longer listed
        t.entry(1, "CarIdx", std::to_string(c.idx));
        t.kv(3, "UserName", c.userName);
        t.kv(3, "AbbrevName", c.abbrev);
        t.kv(3, "Initials", c.initials);
        // Changes with the driver while CarIdx stays: car 5 has 200185 with driver 0 and 300185
        // with driver 1. The steps of 37 stay far below 100000 for indexes up to 63, so no two
        // pairs of car and driver share an ID.
        t.kv(3, "UserID", c.isPace ? "-1" : std::to_string(200000 + c.idx * 37 + c.driver * 100000));
        t.kv(3, "TeamID", "0");
        t.kv(3, "TeamName", c.teamName);
        // Quoted so that a number such as 07 stays text; CarNumberRaw has the same characters
        // without the quotes.
        t.kv(3, "CarNumber", "\"" + c.number + "\"");
        t.kv(3, "CarNumberRaw", c.number);
        t.kv(3, "CarPath", c.isPace ? "safety pcporsche911cup" : "pitwire\\" + c.classShort);
        t.kv(3, "CarClassID", std::to_string(c.classId));
        // Derived from the class, so all cars of a class share one CarID.
        t.kv(3, "CarID", std::to_string(c.classId + 1));
        t.kv(3, "CarIsPaceCar", c.isPace ? "1" : "0");
        t.kv(3, "CarIsAI", "0");
        t.kv(3, "CarScreenName", c.carScreenName);
        t.kv(3, "CarScreenNameShort", c.carScreenName);
        t.kv(3, "CarClassShortName", c.classShort);
        // Speed in percent of the pace lap, cut to a whole number: with m_paceLap 90, a base lap
        // of 100 s gives 90 and one of 120 s gives 75. A quicker class therefore has the higher
        // figure.
        t.kv(3, "CarClassRelSpeed", c.isPace ? "0" : std::to_string(static_cast<int>(100 * m_paceLap / c.baseLap)));
        t.kv(3, "CarClassLicenseLevel", "0");
        t.kv(3, "CarClassMaxFuelPct", "1.000 %");
        t.kv(3, "CarClassWeightPenalty", "0.000 kg");
        t.kv(3, "CarClassPowerAdjust", "0.000 %");
        t.kv(3, "CarClassDryTireSetLimit", "0 %");
        t.kv(3, "CarClassColor", c.classColour);
        t.kv(3, "CarClassEstLapTime", fixed(c.baseLap, 4));
        // Made up from the index, so it stays the same when the driver changes: car 10 has 1500 +
        // 410 = 1910.
        t.kv(3, "IRating", c.isPace ? "0" : std::to_string(1500 + c.idx * 41));
        t.kv(3, "LicLevel", "1");
        t.kv(3, "LicSubLevel", "1");
        t.kv(3, "LicString", "R 0.01");
        t.kv(3, "LicColor", "0xundefined");
        t.kv(3, "IsSpectator", "0");
        t.kv(3, "CarDesignStr", "1,ff0000,00ff00,0000ff");
        t.kv(3, "HelmetDesignStr", "1,ffffff,000000,ff0000");
        t.kv(3, "SuitDesignStr", "1,000000,ffffff,ff0000");
        t.kv(3, "CarNumberDesignStr", "0,0,ffffff,777777,000000");
        t.kv(3, "CarSponsor_1", "0");
        t.kv(3, "CarSponsor_2", "0");
        // These two lines carry the real incident counts; the results rows write a constant 0.
        t.kv(3, "CurDriverIncidentCount", std::to_string(c.driverIncidents));
        t.kv(3, "TeamIncidentCount", std::to_string(c.incidents));
    }
    t.endSection();
    t.key(0, "SplitTimeInfo");
    t.key(1, "Sectors");
    for (int s = 0; s < 3; ++s) {
        t.entry(1, "SectorNum", std::to_string(s));
        // 3.0 keeps this from being a whole-number division, which would give 0 for each sector.
        // The starts are 0.000000, 0.333333 and 0.666667.
        t.kv(3, "SectorStartPct", fixed(s / 3.0, 6));
    }
    t.endSection();
    // Fixed text that does not depend on the world's state. The blocks nest one level at a time,
    // so the tyre's values stand at 3.
    t.key(0, "CarSetup");
    t.kv(1, "UpdateCount", "1");
    t.key(1, "Tires");
    t.key(2, "LeftFront");
    t.kv(3, "StartingPressure", "152 kPa");
    t.kv(3, "LastHotPressure", "152 kPa");
    t.kv(3, "LastTempsOMI", "40C, 40C, 40C");
    t.kv(3, "TreadRemaining", "100%, 100%, 100%");
    t.endSection();
    t.raw("...\n");
    return t.str();
}

} // namespace pitwire::sim
