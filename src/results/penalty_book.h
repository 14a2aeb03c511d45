#pragma once
// Race control's penalties of a session, kept in a file of their own beside the logs
// ("penalties_<session id>_<session number>.json", replaced whole by flush() after a change), so
// a restart of the program finds them again. Following another session reads its file, when
// it has one. The changes themselves touch no file: the caller flushes where a write may wait
// (never under the model lock).
//
// Any thread: one mutex (a leaf).
#include "results/classification.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pitwire::results {

class PenaltyBook {
public:
    explicit PenaltyBook(std::string dir);
    ~PenaltyBook() { flush(); }
    PenaltyBook(const PenaltyBook&) = delete;
    PenaltyBook& operator=(const PenaltyBook&) = delete;

    // The session the penalties are of; a change reads that session's file.
    void follow(int32_t sessionId, int32_t sessionNumber);
    // A penalty given: its id, or why it is refused (no car, no seconds for a time penalty,
    // no count for laps or positions).
    std::optional<Penalty> give(Penalty p, std::string& why);
    std::optional<Penalty> withdraw(uint64_t id);
    // The car's pit stop ended: its oldest drive-through or stop-and-go still to serve is served.
    std::optional<Penalty> served(int32_t car);
    std::vector<Penalty> all() const;
    // Writes the file when a change has not been written yet.
    void flush();

    // What cannot be written is said here (any thread; once for each failure in a row).
    std::function<void(const std::string&)> debug;

private:
    void save();  // m_mutex held: what flush() is to write
    void write(const std::string& text, const std::string& file); // m_fileMutex held
    void load();  // m_mutex held
    std::string fileLocked() const;

    const std::string m_dir;
    mutable std::mutex m_mutex;
    int32_t m_sessionId = -1, m_sessionNumber = -1;
    std::vector<Penalty> m_penalties;
    uint64_t m_nextId = 1;
    bool m_failing = false;
    bool m_dirty = false;                    // changed since the file was written
    std::string m_unsavedText, m_unsavedFile; // what flush() writes, and where
    std::mutex m_fileMutex;                  // flush()'s, taken before m_mutex
};

} // namespace pitwire::results
