// The sample buffer of one tick: session values, the player car's channels and the
// per-car arrays.
#include "world.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pitwire::sim {

namespace {
// Packs the world's state at one tick into a flat byte buffer laid out by the catalogue. The
// buffer is zeroed first, then takes the session values, then one entry per car index in each car
// array, and last the player's own channels, read from the first car. Every write goes through a
// small writer that finds the channel's place by name. Filling is const: it reports what the
// motion and session code has already decided, and works out live places and gaps from the cars'
// progress on the spot.
class SampleWriter {
public:
    SampleWriter(uint8_t* buf, const Catalogue& cat) : m_buf(buf), m_cat(cat) {}
    template <typename T> void put(const char* name, T v, int idx = 0) {
        // T sets both the width written and the step between array entries, so it must be the
        // channel's stored type: index 3 of an int32 array lands 12 bytes past the channel's
        // offset. Copying bytes also works where that address is not aligned for T.
        std::memcpy(m_buf + m_cat.offsetOf(name) + static_cast<int32_t>(sizeof(T)) * idx, &v, sizeof(T));
    }
    void putBool(const char* name, bool v, int idx = 0) { put<uint8_t>(name, v ? 1 : 0, idx); }

private:
    // Neither the buffer nor the catalogue is owned; both must outlive the writer.
    uint8_t* m_buf;
    const Catalogue& m_cat;
};
} // namespace

void World::fillSample(uint8_t* buffer, const Catalogue& cat) const {
    // Channels not written below must read 0, not the last tick's values: a car out of the world,
    // for one, gets no position further down.
    std::memset(buffer, 0, static_cast<size_t>(cat.bufferLength()));
    SampleWriter w(buffer, cat);
    const std::vector<int> order = raceOrder();
    // Laps come from the first car in race order; with no order yet, no laps count as done.
    const int leaderLaps = order.empty() ? 0 : m_cars[static_cast<size_t>(order.front())].lapsCompleted();
    w.put<double>("SessionTime", m_time);
    w.put<int32_t>("SessionTick", m_tick);
    w.put<int32_t>("SessionNum", m_sessionNum);
    // Goes through state(), not m_state, so an "invalid" event shows 0 here while the session
    // itself runs on.
    w.put<int32_t>("SessionState", state());
    w.put<int32_t>("SessionUniqueID", m_uniqueId);
    w.put<int32_t>("SessionFlags", m_flags);
    // A session over time has unlimited laps (32767), one over laps no time limit (604800 s).
    const SimSession& s = current();
    // Clamped because the leader's count can pass the distance: 10 laps with 11 done gives 0, not
    // -1.
    const int lapsRemain = s.laps > 0 ? std::max(0, s.laps - leaderLaps) : 32767;
    w.put<double>("SessionTimeRemain", timeRemaining());
    w.put<int32_t>("SessionLapsRemain", lapsRemain);
    w.put<int32_t>("SessionLapsRemainEx", lapsRemain);
    w.put<double>("SessionTimeTotal", s.timeLimit > 0 ? s.timeLimit : 604800.0);
    w.put<int32_t>("SessionLapsTotal", s.laps > 0 ? s.laps : 32767);
    // From 2 pm, round the clock (a 24-hour race runs through the night).
    w.put<float>("SessionTimeOfDay", static_cast<float>(std::fmod(14 * 3600 + m_time, 86400.0)));
    w.put<float>("TrackTemp", 32.5f + static_cast<float>(std::sin(m_time / 600.0)));
    w.put<float>("TrackTempCrew", 32.5f);
    w.put<float>("AirTemp", 24.1f);
    w.put<float>("AirPressure", 100574.0f); // Pa (29.70 inHg, as the text says)
    w.put<float>("AirDensity", 1.17f);
    w.put<float>("WindVel", 1.2f);
    w.put<float>("WindDir", 1.57f);
    w.put<float>("RelativeHumidity", 0.45f);
    w.putBool("PitsOpen", true);
    w.put<int32_t>("PlayerCarIdx", 0);
    w.put<float>("FrameRate", 120.0f);
    // Falls 0.02 a second from 60, so it is empty after 3000 s of session time. As m_time starts
    // again at 0 with a session, the tank is then full again.
    w.put<float>("FuelLevel", static_cast<float>(std::max(0.0, 60.0 - m_time * 0.02)));
    w.put<float>("FuelLevelPct", static_cast<float>(std::max(0.0, 1.0 - m_time * 0.02 / 60.0)));
    w.put<int32_t>("DisplayUnits", 1);
    w.put<int32_t>("FastRepairAvailable", 255);

    // Live positions by distance covered.
    std::vector<int> live;
    // The pace car and cars out of the world get no place; theirs stays 0 in livePos.
    for (const SimCar& c : m_cars)
        if (!c.isPace && c.inWorld) live.push_back(c.idx);
    // Progress is cumulative, whole laps plus the fraction, so 5.10 ranks ahead of 4.95 although
    // it is earlier in its lap.
    std::sort(live.begin(), live.end(), [&](int a, int b) {
        return m_cars[static_cast<size_t>(a)].progress > m_cars[static_cast<size_t>(b)].progress;
    });
    // Turns the ranking round, from place to car into car to place: live = {7, 2, 5} gives car 7
    // place 1, car 2 place 2 and car 5 place 3.
    std::vector<int> livePos(m_cars.size(), 0);
    for (size_t p = 0; p < live.size(); ++p) livePos[static_cast<size_t>(live[p])] = static_cast<int>(p) + 1;
    const double leaderProgress = live.empty() ? 0 : m_cars[static_cast<size_t>(live.front())].progress;

    // Runs over every index up to kMaxCars, because a zeroed entry would look like a car at the
    // line on lap 0.
    for (int i = 0; i < kMaxCars; ++i) {
        // No car, or a driver who left: the simulator's values for an empty index.
        if (static_cast<size_t>(i) >= m_cars.size() || m_cars[static_cast<size_t>(i)].left) {
            w.put<int32_t>("CarIdxLap", -1, i);
            w.put<int32_t>("CarIdxLapCompleted", -1, i);
            w.put<float>("CarIdxLapDistPct", -1.0f, i);
            w.put<int32_t>("CarIdxTrackSurface", -1, i);
            w.put<float>("CarIdxRPM", -1.0f, i);
            w.put<int32_t>("CarIdxGear", -1, i);
            w.put<int32_t>("CarIdxP2P_Count", -1, i);
            w.put<int32_t>("CarIdxPaceLine", -1, i);
            w.put<int32_t>("CarIdxPaceRow", -1, i);
            w.put<float>("CarIdxLastLapTime", -1.0f, i);
            w.put<float>("CarIdxBestLapTime", -1.0f, i);
            w.put<int32_t>("CarIdxBestLapNum", -1, i);
            continue;
        }
        const SimCar& c = m_cars[static_cast<size_t>(i)];
        float pct = static_cast<float>(c.fraction());
        // A fraction just under 1, such as 0.99999999, rounds to 1.0f as a float. The largest
        // float below 1 keeps the value inside the lap.
        if (pct >= 1.0f) pct = std::nextafter(1.0f, 0.0f);
        w.put<int32_t>("CarIdxLap", c.lap(), i);
        w.put<int32_t>("CarIdxLapCompleted", c.lapsCompleted(), i);
        w.put<float>("CarIdxLapDistPct", pct, i);
        // Track surface as the simulator numbers it: -1 not in world, 0 off track, 1 in the
        // pit stall, 2 approaching pits (pit road), 3 on track.
        const bool stall = c.pit == SimCar::Pit::Stopped || c.pit == SimCar::Pit::Parked;
        // Covers the slide, the standing after it (standUntil lies past spinUntil) and a plain
        // off-track. A car halted by a "stop" event is not included and still shows as on track.
        const bool spinning = m_run < c.standUntil || m_run < c.offUntil;
        // A car out of the world keeps its laps and lap times, but its lap distance, written
        // above, is replaced by -1.
        if (!c.inWorld) {
            w.put<int32_t>("CarIdxLap", c.lap(), i);
            w.put<int32_t>("CarIdxLapCompleted", c.lapsCompleted(), i);
            w.put<float>("CarIdxLapDistPct", -1.0f, i);
            w.put<int32_t>("CarIdxTrackSurface", -1, i);
            w.put<int32_t>("CarIdxClass", c.classId, i);
            w.put<float>("CarIdxLastLapTime", static_cast<float>(c.lastLapTime), i);
            w.put<float>("CarIdxBestLapTime", static_cast<float>(c.bestLapTime), i);
            w.put<int32_t>("CarIdxBestLapNum", c.bestLapNum, i);
            w.put<float>("CarIdxRPM", 0.0f, i);
            w.put<int32_t>("CarIdxGear", 0, i);
            w.put<int32_t>("CarIdxP2P_Count", -1, i);
            w.put<int32_t>("CarIdxPaceLine", -1, i);
            w.put<int32_t>("CarIdxPaceRow", -1, i);
            continue;
        }
        // The order of the tests matters: a car stopped in its box also has onPitRoad set, so the
        // stall must be tested first for 1 to show.
        w.put<int32_t>("CarIdxTrackSurface", stall ? 1 : c.onPitRoad ? 2 : spinning ? 0 : 3, i);
        w.put<int32_t>("CarIdxSessionFlags", c.carFlags, i);
        w.putBool("CarIdxOnPitRoad", c.onPitRoad, i);
        w.put<int32_t>("CarIdxPosition", livePos[static_cast<size_t>(i)], i);
        w.put<int32_t>("CarIdxClassPosition", livePos[static_cast<size_t>(i)], i);
        w.put<int32_t>("CarIdxClass", c.classId, i);
        // The gap in laps times the car's own base lap: with the leader at 5.30, a car at 5.10 and
        // an 80 s lap, that is 16 s. The slow corners are not counted here, unlike in estTime.
        w.put<float>("CarIdxF2Time",
                     c.isPace ? 0.0f : static_cast<float>((leaderProgress - c.progress) * c.baseLap), i);
        w.put<float>("CarIdxEstTime", static_cast<float>(estTime(c)), i);
        w.put<float>("CarIdxLastLapTime", static_cast<float>(c.lastLapTime), i);
        w.put<float>("CarIdxBestLapTime", static_cast<float>(c.bestLapTime), i);
        w.put<int32_t>("CarIdxBestLapNum", c.bestLapNum, i);
        w.put<int32_t>("CarIdxTireCompound", 0, i);
        w.put<int32_t>("CarIdxPaceLine", -1, i);
        w.put<int32_t>("CarIdxPaceRow", -1, i);
        w.put<float>("CarIdxSteer", c.steer, i);
        w.put<float>("CarIdxRPM", c.rpm, i);
        w.put<int32_t>("CarIdxGear", c.gear, i);
        // The prototypes carry push-to-pass.
        const bool p2p = c.classShort == "LMP2";
        w.putBool("CarIdxP2P_Status", p2p && c.fraction() > 0.1 && c.fraction() < 0.2, i);
        w.put<int32_t>("CarIdxP2P_Count", p2p ? 10 : -1, i);
    }
    // These channels belong to car 0, the index given as PlayerCarIdx. If the pace car holds that
    // index they stay 0.
    if (!m_cars.front().isPace) {
        const SimCar& me = m_cars.front();
        w.put<float>("RPM", me.rpm);
        w.put<int32_t>("Gear", me.gear);
        w.put<float>("SteeringWheelAngle", me.steer);
        w.put<int32_t>("Lap", me.lap());
        w.put<int32_t>("LapCompleted", me.lapsCompleted());
        w.put<float>("LapDistPct", static_cast<float>(me.fraction()));
        w.put<float>("LapDist", static_cast<float>(me.fraction() * m_cfg.trackMiles * 1609.344));
        // The rate is in laps per second, so times the lap's length in metres it gives metres per
        // second: 0.0125 on 2 miles is about 40.2. It is negative while a spin slides backwards.
        w.put<float>("Speed", static_cast<float>(me.rate * m_cfg.trackMiles * 1609.344));
        w.putBool("OnPitRoad", me.onPitRoad);
        w.putBool("IsOnTrack", true);
        w.put<float>("Throttle", 0.8f);
    }
}

} // namespace pitwire::sim
