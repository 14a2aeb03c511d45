#pragma once
// The state file's keeper: a thread of its own that appends each second's changes of the
// current session to its journal (state_file.h) in the "state" folder of the logs, and
// writes it whole again when the journal has grown to twice what it holds. It never runs on
// the input thread or under the model lock: the loop takes the changes under the lock and
// hands them over.
//
// At start-up it removes the files older than the days kept and reads the newest whole: the
// session the input then finds in the block resumes from it when it is the same session.
//
// Threads: open() and take() on the loop; crossing() and resumed() on any thread (a leaf
// mutex); the files on the keeper's thread alone.
#include "engine/front_end.h"
#include "engine/state_file.h"

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pitwire::engine {

class StateKeeper {
public:
    // stamp: the run's, for the names of the files it writes ("yyyy-mm-dd_hhnnss").
    StateKeeper(std::string dir, std::string stamp, std::function<void(const std::string&)> debug);
    ~StateKeeper(); // what was handed over is written, then the thread ends
    StateKeeper(const StateKeeper&) = delete;
    StateKeeper& operator=(const StateKeeper&) = delete;

    struct Found {
        SavedSession session;
        std::string path;
        size_t tornLines = 0;  // a torn last line dropped
    };
    // Start-up (loop): removes the files older than keepDays (0: none removed), reads the
    // newest; it when it can be resumed from, and says why not otherwise.
    std::optional<Found> open(int keepDays);

    // A crossing (any thread, the model lock may be held).
    void crossing(const CrossingEvent& e);
    // The crossings since the last take (the loop, collecting a delta under the model lock).
    std::vector<CrossingEvent> takeCrossings();
    // One second's changes (loop): written by the thread.
    void take(StateDelta d);
    // The session resumed from `found`: the keeper goes on from it, in a file of its own
    // written whole, and removes the one it came from (any thread; only moves).
    void resumed(Found found);
    // Waits until everything handed over is written (loop, at the close; tests).
    void drain();

    StateFileInfo info() const;
    static std::string fileName(int32_t id, int32_t number, const std::string& stamp);

private:
    struct Job {
        std::optional<StateDelta> delta;
        std::optional<Found> resume;
    };
    void run();
    void write(Job& job);
    void writeWhole();
    void append(const std::string& lines);
    void say(const std::string& line);

    const std::string m_dir, m_stamp;
    std::function<void(const std::string&)> m_debug;

    mutable std::mutex m_mutex; // a leaf
    std::condition_variable m_wake, m_idle;
    std::vector<Job> m_jobs;
    std::vector<CrossingEvent> m_pending;
    bool m_stop = false, m_busy = false;
    StateFileInfo m_info;

    // The thread's own.
    SavedSession m_session;
    JournalMemory m_memory;
    bool m_haveSession = false;
    std::string m_path;
    uint64_t m_wholeBytes = 0, m_appended = 0;
    bool m_failSaid = false, m_needWhole = false;
    std::thread m_thread;
};

} // namespace pitwire::engine
