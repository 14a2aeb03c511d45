#pragma once
// The input thread's logs in the logs folder: the catalogue log written at every attach
// ("varHeader_<yyyy-mm-dd_hhnnss>.csv") and the live-data log of the thread's life
// ("LiveData_<yyyy-mm-dd_hhnnss_zzz>.ircdump"): header regions and sample buffers, as the
// block held them, one after the other with no separators.
#include "telemetry/block_reader.h"

#include <cstdio>
#include <string>

namespace pitwire::telemetry {

class CatalogueLog {
public:
    ~CatalogueLog() { close(); }
    // Creates (or replaces) the file and writes the header row; false when it cannot.
    bool open(const std::string& path);
    // One row; a row that cannot be written is skipped.
    void writeRow(int id, const TvarHeader& h);
    void close();
    static std::string row(int id, const TvarHeader& h);

private:
    std::FILE* m_f = nullptr;
};

class LiveDataLog {
public:
    ~LiveDataLog() { close(); }
    bool open(const std::string& path);
    bool isOpen() const { return m_f != nullptr; }
    // Appends bytes; false when the write failed.
    bool append(const uint8_t* bytes, size_t n);
    void close();

private:
    std::FILE* m_f = nullptr;
};

// Length of the header region logged at an attach: from the start of the block through
// the end of the variable catalogue (variable-header offset + 144 x variable count),
// so the log can be read back; never beyond the view.
size_t headerRegionLength(const BlockReader& r);

} // namespace pitwire::telemetry
