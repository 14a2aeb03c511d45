#pragma once
// Race control's events found in the input's samples: each sample step hands the detector
// the model as the step left it (the lock held), and the detector compares every car with
// what it saw of it before. It reads only values the step already read: the car's lap, lap
// fraction, pit road, track surface and own flags, its lap times and position, and the
// session's time, state and flags.
//
// Each rule keeps its own state per car; an event that lasts is given again, with the same
// id, when it ends. A car's first sample (or its first after it left the world) only sets
// its state. Nothing here reads a clock: the session time is the time of every event.
#include "model/scoring_model.h"
#include "racelog/race_event.h"

#include <cstdint>
#include <array>
#include <vector>

namespace pitwire::racelog {

struct DetectorSettings {
    double offTrackMinimum = 0.5; // seconds off before it counts (kerbs and brief touches do not)
    double stoppedAfter = 3.0;    // seconds without moving before a car is stopped
    // Slow: over the last `slowWindow` seconds the car covered less than `slowRatio` of what
    // it covers on that part of the lap at its own recent pace, for `slowMinimum` seconds on end.
    double slowRatio = 0.5;
    double slowWindow = 0.5;
    double slowMinimum = 1.0;
    // Session seconds between two looks at a car, the cars in this many groups taking turns
    // (one group a sample at the simulator's 60 a second); 0: every car at every sample.
    double lookEvery = 0.4;
    int lookGroups = 24;
};

// The simulator's flag bits the log names.
namespace flags {
inline constexpr uint32_t kCheckered = 0x0001, kWhite = 0x0002, kGreen = 0x0004, kYellow = 0x0008, kRed = 0x0010,
                          kBlue = 0x0020, kYellowWaving = 0x0100, kCaution = 0x4000, kCautionWaving = 0x8000,
                          kBlack = 0x010000, kDisqualify = 0x020000, kFurled = 0x080000, kRepair = 0x100000;
} // namespace flags

// The simulator's track surfaces (CarIdxTrackSurface).
namespace surface {
inline constexpr int32_t kUnknown = -2, kNotInWorld = -1, kOffTrack = 0, kInStall = 1, kApproachingPits = 2,
                         kOnTrack = 3;
} // namespace surface

class EventDetector {
public:
    explicit EventDetector(DetectorSettings settings = {});

    // One sample step, with the model as the step left it. Events begun, updated or ended
    // are appended to out, whole.
    void step(const model::ScoringModel& m, std::vector<RaceEvent>& out);

    // The session text of `version` (the block header's count) was read into the model (the
    // model lock held): driver changes and incident counts that rose, at the session time
    // the input first saw that version. The first read of a session only sets what each car
    // had.
    void text(const model::ScoringModel& m, int32_t version, std::vector<RaceEvent>& out);

    // A new session (or a new input): every car's state forgotten, every lasting event ended
    // where it was. The ids go on.
    void reset(std::vector<RaceEvent>& out);

    // An id for an event of race control's own (a penalty), from the same count (the model
    // lock held).
    uint64_t takeId() { return m_nextId++; }

    // The log of the session so far, taken back after a restart: the ids go on after its
    // last, and the session's and each class's best lap stand, so that a slower lap is not
    // said as a best. (Each car's state is learnt afresh from the samples.)
    void resume(const std::vector<RaceEvent>& log);

private:
    static constexpr int kPaceBins = 50; // parts of the lap a car's own pace is kept for
    static constexpr size_t kRecent = 4; // samples a third of the slow window apart or more
    struct Sample {
        double t;        // session time, seconds
        double progress; // laps and lap fraction
    };
    struct CarState {
        bool seen = false;
        bool service = false, serviceKnown = false; // a pace or safety car: not followed
        bool inWorld = false;
        int32_t surface = surface::kUnknown;
        bool onPitRoad = false;
        int32_t lap = 0;
        float pct = 0;
        uint32_t flags = 0;
        int32_t lapsComplete = -1;
        // The rules' own:
        int32_t firstLap = 0;     // the lap it was first seen on: its pace is judged from the next
        bool lapPending = false;  // a lap completed whose time has not come yet
        float lastLapTime = 0;    // the last lap time taken, seconds
        double offSince = -1;     // off track since (session time)
        int32_t offLap = 0;       // where it went off
        float offPct = 0;
        double movedAt = -1;      // last moved (session time)
        double slowSince = -1;    // below the slow pace since
        double atPaceAt = -1;     // last at its own pace, and where
        int32_t atPaceLap = 0;
        float atPacePct = 0;
        double calmAfter = -1;    // no slow event before this time (after an off track or a stop)
        double leftAt = -1;       // left the world on track at
        int32_t leftLap = 0;
        float leftPct = 0;
        uint64_t offTrack = 0, stopped = 0, slow = 0, pit = 0; // ids of lasting events (0: none)
        uint64_t flagEvent[5] = {};
        // The last slowWindow seconds and one sample more, oldest first, in a ring.
        std::array<Sample, kRecent> recent{};
        size_t recentFirst = 0, recentCount = 0;
        void remember(Sample x) {
            if (recentCount == kRecent) {
                recentFirst = (recentFirst + 1) % kRecent;
                --recentCount;
            }
            recent[(recentFirst + recentCount++) % kRecent] = x;
        }
        const Sample& recentAt(size_t k) const { return recent[(recentFirst + k) % kRecent]; }
        void forgetOldest() {
            recentFirst = (recentFirst + 1) % kRecent;
            --recentCount;
        }
        struct Pace {
            float lapsPerSecond = 0; // 0: not known
            int32_t lap = 0;         // the lap it was last learnt on
        };
        std::array<Pace, kPaceBins> pace{}; // at each part of the lap
    };

    RaceEvent begin(EventKind kind, const model::TCarInfo* car, const model::TSessionInfo& s, double t);
    void give(RaceEvent& e, std::vector<RaceEvent>& out) { out.push_back(e); }
    // A lasting event begun: kept until it ends, given now; its id.
    uint64_t openEvent(RaceEvent e, std::vector<RaceEvent>& out);
    void end(uint64_t& id, double t, std::vector<RaceEvent>& out);
    void lookAt(const model::ScoringModel& m, size_t group, size_t groups, std::vector<RaceEvent>& out);
    void carStep(const model::ScoringModel& m, const model::TCarInfo& car, CarState& st, std::vector<RaceEvent>& out);
    void sessionStep(const model::ScoringModel& m, std::vector<RaceEvent>& out);
    void endLasting(CarState& st, double t, std::vector<RaceEvent>& out);
    // Whether the car is slow now; Unknown while its own pace here is not known (nothing ends
    // or begins then).
    enum class Pace { Unknown, Slow, NotSlow };
    Pace slowNow(const model::TSessionInfo& s, const model::TCarInfo& car, CarState& st, double t);

    struct TextState {
        bool seen = false;
        std::string driver;  // user id, or the name where the text gives no id
        std::string name;
        int32_t incidents = -1;
    };

    DetectorSettings m_settings;
    std::vector<TextState> m_text;
    int32_t m_textSession = -1;
    double m_sessionCalm = -1; // no slow event before this session time (after a caution or red)
    uint64_t m_nextId = 1;
    double m_slotTime = -1;   // session time of the last group's turn
    size_t m_nextGroup = 0;
    double m_lastTime = -1;
    int32_t m_sessionNum = -1;
    std::vector<CarState> m_cars;
    std::vector<RaceEvent> m_open; // the lasting events, by id order
    std::string m_sessionFlag;     // as last decoded ("": none seen yet)
    int32_t m_leader = -1;
    float m_sessionBest = 0;
    std::vector<std::pair<std::string, float>> m_classBest;
};

// The session's flag as one name: "checkered", "red", "caution", "yellow", "white", "green"
// or "none", the first of these whose bits are set.
std::string sessionFlagName(uint32_t bits);

} // namespace pitwire::racelog
