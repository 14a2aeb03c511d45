#pragma once
// The input thread's logs in the logs folder: the catalogue log written at every attach
// ("varHeader_<yyyy-mm-dd_hhnnss>.csv") and the live-data log of the thread's life
// ("LiveData_<yyyy-mm-dd_hhnnss_zzz>.ircdump"): header regions and sample buffers, as the
// block held them, one after the other with no separators.
#include "telemetry/block_reader.h"

#include <cstdio>
#include <string>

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

class LiveDataLog {
public:
    ~LiveDataLog() { close(); }
    bool open(const std::string& path);
    bool isOpen() const { return m_f != nullptr; }
    // Appends one record; false when it could not be written whole, after which the file
    // ends with the record before it (removed when there is none) and stays closed.
    bool append(const uint8_t* bytes, size_t n);
    void close();

private:
    std::FILE* m_f = nullptr;
    std::string m_path;
    uint64_t m_whole = 0; // bytes of whole records written
};

// Length of the header region logged at an attach: from the start of the block through
// the end of the variable catalogue (variable-header offset + 144 x variable count),
// so the log can be read back; never beyond the view.
size_t headerRegionLength(const BlockReader& r);

} // namespace pitwire::telemetry
