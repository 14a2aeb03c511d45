#pragma once
// The session's results in the engine: the record the input keeps of each session (its laps
// and its flag), the classification live and, once a session is final, kept for the
// weekend, checked against the session text's own results and written to files
// (results_files.h) beside the logs.
//
// The check: once a session is final, each read of the text compares the two. Agreement is
// said once ("Results of session 2 (Race) agree with the session text's: 20 cars."); a
// difference is said, one line each, only when the session ends still differing (the text
// may lag the last crossings by a version or two).
//
// Threads: the record and the check under the model lock (input thread, loop); the finals
// under m_mutex (a leaf), read by any thread; the files written by flush() on the loop,
// never under the model lock, which classifies the finals again with their penalties.
#include "model/scoring_model.h"
#include "racelog/race_event.h"
#include "results/classification.h"
#include "results/session_record.h"

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pitwire::engine {

class ResultsDesk {
public:
    ResultsDesk(std::string logsDir, std::function<void(const std::string&)> debug);
    ~ResultsDesk();
    ResultsDesk(const ResultsDesk&) = delete;
    ResultsDesk& operator=(const ResultsDesk&) = delete;

    // Input thread, the model lock held: one sample step.
    void sampled(const model::ScoringModel& m);
    // The model lock held: the record's state (its laps from `lapsFrom` on), its count of
    // laps, and the record taken back after a restart.
    results::SavedRecord saveLocked(size_t lapsFrom) const { return m_record.save(lapsFrom); }
    size_t lapCountLocked() const { return m_record.laps().size(); }
    int32_t recordNumberLocked() const { return m_record.meta().number; }
    void restoreLocked(const results::SavedRecord& r) { m_record.restore(r); }
    // Loop, the model lock held: the text was read.
    void textRead(const model::ScoringModel& m);
    // A session's penalties changed (any thread): its final results, if it has them, are
    // classified and written again.
    void penaltiesChanged(int32_t sessionId, int32_t sessionNumber);
    // The model lock held: the classification now (the final one once the session is).
    results::Classification now(const model::ScoringModel& m, const std::vector<results::Penalty>& penalties) const;

    // Any thread: the final sessions (oldest first), one of them, a file's name and text.
    std::vector<results::SessionMeta> finals() const;
    std::optional<results::Classification> final(int32_t number) const;
    std::optional<std::string> file(int32_t number, std::string_view key, std::string& name) const;

    // Race control's log of a session, and its penalties, for its files (called by flush(),
    // without the model lock).
    std::function<std::vector<racelog::RaceEvent>(int32_t sessionNumber)> eventsOf;
    std::function<std::vector<results::Penalty>(const results::SessionMeta&)> penaltiesOf;
    // Files are waiting: the owner runs flush() on its loop.
    std::function<void()> flushWanted;
    // Writes the files waiting (loop, the model lock not held).
    void flush();

private:
    struct Final {
        results::FinalSession session;
        results::Classification classification; // with the penalties as flush() last found them
    };
    void keep(const results::FinalSession& f);
    void sayDifferences();

    const std::string m_dir;
    std::function<void(const std::string&)> m_debug;
    // Under the model lock.
    results::SessionRecord m_record;
    std::vector<std::string> m_differences;  // of the current final, not said yet
    results::SessionMeta m_checked;          // the session they are of
    bool m_agreed = false;
    // Under m_mutex.
    mutable std::mutex m_mutex;
    std::map<int32_t, Final> m_finals;       // by session number
    std::set<int32_t> m_unwritten;
    std::map<int32_t, std::string> m_failed; // the last failure said, by session
};

} // namespace pitwire::engine
