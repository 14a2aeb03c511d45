#pragma once
// The input thread's logs in the logs folder: the catalogue log written at every attach
// ("varHeader_<yyyy-mm-dd_hhnnss>.csv") and the live-data log of the thread's life
// ("LiveData_<yyyy-mm-dd_hhnnss_zzz>.ircdump"): header regions and sample buffers, as the
// block held them, one after the other with no separators.
#include "telemetry/block_reader.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pitwire::telemetry {

// A log that fails to be written (a full disk) leaves no half file behind: the catalogue
// log is removed, the live-data log is cut back to its last whole record.
class CatalogueLog {
public:
    ~CatalogueLog() { close(); }
    // Creates (or replaces) the file and writes the header row; false when it cannot.
    bool open(const std::string& path);
    // One row; once a row cannot be written the file is removed and the rest skipped.
    void writeRow(int id, const TvarHeader& h);
    // Closes; false when the log could not be written whole (and is gone).
    bool close();
    static std::string row(int id, const TvarHeader& h);

private:
    bool fail();
    std::FILE* m_f = nullptr;
    std::string m_path;
    bool m_failed = false;
};

// The live-data log is written by a thread of its own: the input thread only queues each
// record, so a disk that stalls (the system holding back writers while other programs fill
// its cache) never makes it miss the simulator's samples. Nothing is dropped: with more
// than kMaxQueued bytes waiting, a record waits for room.
class LiveDataLog {
public:
    static constexpr size_t kMaxQueued = 32u << 20;

    ~LiveDataLog() { close(); }
    // Creates (or replaces) the file; false when it cannot.
    bool open(const std::string& path);
    // Open, and no record has failed to be written.
    bool isOpen() const { return m_thread.joinable() && !m_failed; }
    // A record could not be written whole since the last open.
    bool failed() const { return m_failed; }
    // Queues one record; false once one could not be written whole, after which the file
    // ends with the last whole record (removed when there is none) and the rest is skipped.
    bool append(const uint8_t* bytes, size_t n);
    // Writes what is queued and closes; false when the log could not be written whole.
    bool close();

private:
    void run();
    bool writeRecord(const std::vector<uint8_t>& r); // the writer thread's

    std::FILE* m_f = nullptr; // the writer thread's while it runs
    std::string m_path;
    uint64_t m_whole = 0;     // bytes of whole records written
    std::mutex m_mutex;
    std::condition_variable m_work, m_room;
    std::deque<std::vector<uint8_t>> m_queue;
    size_t m_queued = 0;
    bool m_closing = false;
    std::atomic<bool> m_failed{false};
    std::thread m_thread;
};

// Length of the header region logged at an attach: from the start of the block through
// the end of the variable catalogue (variable-header offset + 144 x variable count),
// so the log can be read back; never beyond the view.
size_t headerRegionLength(const BlockReader& r);

} // namespace pitwire::telemetry
