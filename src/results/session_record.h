#pragma once
// A session as the samples tell it, for its results: every lap each car completed, the
// checkered flag, and each car held where it took the flag. The block goes on counting the
// laps of the cool-down; the results stop at the flag.
//
// The flag: in a race the leader takes it on the lap that ends the race, and with it every
// car over the line after the leader by the sample that first shows the flag (or the
// checkered state); after that each car takes it at its next crossing of the line. In practice
// and qualifying each car takes it at the first crossing after the flag. A car that does not
// take it (out, in the pits) is held at its last crossing.
//
// The session is final once the cool-down state comes, or every car running has taken the
// flag, or the simulator moved on to another session (whatever that session had then).
//
// Threads: written by the input thread at the end of each sample step, read by anyone, all
// under the model lock.
#include "model/scoring_model.h"
#include "results/classification.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pitwire::results {

struct LapTime {
    int32_t car = -1;
    int32_t lap = 0;        // its number: the laps the car had completed with it
    double time = -1;       // seconds; -1: not timed (the simulator gave none)
    double crossing = -1;   // session time at the line, seconds
};

// A session whose results stand.
struct FinalSession {
    SessionMeta meta;
    std::vector<Entry> entries;     // each car at the flag, or held at its last crossing
    std::vector<LapTime> laps;      // in the order they were completed
    bool endedByChange = false;     // the simulator moved on before the session's end was seen
};

// What a record holds, for the state kept across a restart: each car seen (by index), and
// the laps in the order they were completed.
struct SavedCar {
    int32_t car = -1;
    int32_t laps = -1;
    bool finished = false;
    Entry held;               // at its last crossing
    Entry atFlag;             // where it took the flag (finished cars)
    std::vector<std::string> drivers;
    std::vector<Stint> stints;
    int32_t pitsAtStint = 0;
};
struct SavedRecord {
    SessionMeta meta;
    bool begun = false, checkered = false, final = false;
    std::vector<SavedCar> cars;
    std::vector<LapTime> laps;  // from the lap asked for on
};

class SessionRecord {
public:
    // groups: a sample looks at every groups-th car in turn (1: every car at every sample).
    explicit SessionRecord(int groups = 8) : m_groups(groups > 0 ? groups : 1) {}

    // One sample step; the session that became final with it, if one did.
    std::optional<FinalSession> sampled(const model::ScoringModel& m);

    // The session text was read into the model (the loop): names, best laps from the text,
    // incidents and the reasons out are taken again, the final entries' too. Returns whether
    // the final entries changed (only ever true once the session is final).
    bool textRead(const model::ScoringModel& m);
    // The session's results as they stand now (final or not), and its entries alone.
    FinalSession current(bool endedByChange = false) const;
    std::vector<Entry> entries() const;

    const SessionMeta& meta() const { return m_meta; }
    bool checkered() const { return m_checkered; }
    bool isFinal() const { return m_final; }
    // Live entries as the results take them: a car that took the flag held there, and the
    // session time each best lap was set (for ties) from the laps seen.
    void apply(std::vector<Entry>& entries) const;
    const std::vector<LapTime>& laps() const { return m_laps; }

    // Its state, the laps from the lap `lapsFrom` on (in the order completed); and the same
    // taken back (the laps whole), as if every sample had been seen.
    SavedRecord save(size_t lapsFrom = 0) const;
    void restore(const SavedRecord& saved);

private:
    struct Car {
        int32_t laps = -1;         // laps completed at the last sample; -1: not seen yet
        bool finished = false;
        Entry held;                // as at its last crossing (the names as of the last text)
        std::vector<double> lapEnds; // by lap number: the session time it was completed; -1: not seen
        std::vector<std::string> drivers; // everyone who drove it in the session, in turn
        std::vector<Stint> stints;        // each driver's turns at the wheel, in order
        int32_t pitsAtStint = 0;          // the car's pit count when the current stint began
    };
    void begin(const model::ScoringModel& m);
    void metaFrom(const model::ScoringModel& m);
    void finish(size_t i);
    void drove(Car& car);
    bool allFinished() const;

    SessionMeta m_meta;
    bool m_begun = false, m_checkered = false, m_final = false;
    std::vector<Car> m_cars;
    // By car index, what each sample looks at: the laps last seen, or one of these (kept apart
    // from the cars so that a sample's look runs through one small array).
    static constexpr int32_t kUnseen = -1, kIgnored = -2;
    std::vector<int32_t> m_look;
    const int m_groups;
    int m_turn = 0;
    std::vector<Entry> m_atFlag;       // by car index: where each finished car took the flag
    std::vector<LapTime> m_laps;
};

} // namespace pitwire::results
