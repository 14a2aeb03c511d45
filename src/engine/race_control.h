#pragma once
// Race control's log in the engine: the rules run at the end of each sample step on the
// input thread, the log kept for the front ends, and its CSV file beside the other logs
// ("RaceControl_<yyyy-mm-dd_hhnnss>.csv", made with the first event), written by a thread of
// its own so that a slow disk never holds the input.
//
// The CSV file has a line for each event once it is whole (ended, or an instant), and again
// whenever a steward marks it, and at the end a line for each event still lasting; a reader
// takes an id's last line.
#include "model/scoring_model.h"
#include "racelog/event_detector.h"
#include "racelog/event_store.h"
#include "telemetry/input_logs.h"
#include "util/clock.h"

#include <functional>
#include <string>

namespace pitwire::engine {

class RaceControl {
public:
    // changed: each event as stored, begun, updated, ended or marked (the thread that changed
    // it; under the model lock from the input and the text).
    RaceControl(std::string logsDir, const util::Clock& clock, std::function<void(const std::string&)> debug,
                std::function<void(const racelog::RaceEvent&)> changed = {});
    ~RaceControl();

    // Input thread, the model lock held: one sample step's events into the log.
    void sampled(const model::ScoringModel& m);
    // The session text was read into the model (loop, the model lock held).
    void textRead(const model::ScoringModel& m, int32_t version);
    // The input stopped and its thread is gone (loop): what lasts ends where it was.
    void inputStopped();
    // The session's log as a restart found it (the model lock held): into the log and its
    // file, each event still lasting then ended where it was; the ids go on after its last.
    // Nobody is told: it is the log the front ends read when they next look.
    void resume(std::vector<racelog::RaceEvent> log);
    // An event of race control's own (a penalty) into the log; the model lock held.
    void noteLocked(racelog::RaceEvent e);
    // A car's pit stop ended (the thread that saw it, the model lock held).
    std::function<void(int32_t car)> pitStopEnded;
    // A steward's note and reviewed mark (any thread); false when there is no such event.
    bool annotate(uint64_t id, const std::optional<std::string>& note, const std::optional<bool>& reviewed);

    const racelog::EventStore& store() const { return m_store; }

private:
    void keep(const std::vector<racelog::RaceEvent>& found);
    void write(const racelog::RaceEvent& e);

    const std::string m_logsDir;
    const util::Clock& m_clock;
    std::function<void(const std::string&)> m_debug;
    std::function<void(const racelog::RaceEvent&)> m_changed;
    // Under the model lock (the input thread's sample step, the loop's read of the text), or
    // on the loop once the input thread is gone.
    racelog::EventDetector m_detector;
    std::vector<racelog::RaceEvent> m_found;
    racelog::EventStore m_store;
    // The file: opened and appended to under m_fileMutex (input thread or a steward's mark);
    // its own thread writes.
    std::mutex m_fileMutex;
    telemetry::LiveDataLog m_csv;
    std::string m_path;
    bool m_opened = false, m_failSaid = false;
};

} // namespace pitwire::engine
