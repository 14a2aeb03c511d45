/*
 * Writes a CSV of the variable catalogue in the caller's thread, and a raw dump whose records pass
 * through a queue to a writer thread. append() copies a record into the queue under the mutex;
 * run() takes records out in order and writes them with the mutex released. A failed write sets
 * m_failed, which turns later records away until the next open().
 */
#include "telemetry/input_logs.h"

#include "telemetry/block_layout.h"
#include "util/cp1252.h"
#include "util/platform.h"

#include <filesystem>

namespace pitwire::telemetry {

std::string CatalogueLog::row(int id, const TvarHeader& h) {
    return std::to_string(id) + "," + h.varname + "," + h.vardesc + "," + h.varunit + "," + std::to_string(h.varType) +
           "," + std::to_string(h.offset) + "," + std::to_string(h.count) + "," + (h.countAsTime ? "True" : "False");
}

bool CatalogueLog::open(const std::string& path) {
    close();
    m_path = path;
    m_failed = false;
    m_f = util::openFile(path, "wb");
    if (!m_f) return false;
    static const char head[] = "ID,Name,Description,Unit,Type,OffSet,Count,CountAsTime\n";
    if (std::fwrite(head, 1, sizeof head - 1, m_f) != sizeof head - 1) return fail();
    return true;
}

// Needs an open m_f. Leaves it null, so later rows are skipped and close() reports the failure
// through m_failed.
bool CatalogueLog::fail() {
    std::fclose(m_f);
    m_f = nullptr;
    m_failed = true;
    std::error_code ec;
    std::filesystem::remove(util::pathFromUtf8(m_path), ec);
    return false;
}

void CatalogueLog::writeRow(int id, const TvarHeader& h) {
    if (!m_f) return;
    const std::string line = util::utf8ToCp1252(row(id, h)) + "\n";
    if (std::fwrite(line.data(), 1, line.size(), m_f) != line.size()) fail();
}

bool CatalogueLog::close() {
    // fclose writes out what is still buffered, so a full disk may show only here.
    if (m_f && std::fclose(m_f) != 0) {
        m_f = nullptr;
        std::error_code ec;
        std::filesystem::remove(util::pathFromUtf8(m_path), ec);
        m_failed = true;
    }
    m_f = nullptr;
    return !m_failed;
}

bool LiveDataLog::open(const std::string& path) {
    // Joins an earlier writer first, so no other thread uses the fields reset below.
    close();
    m_path = path;
    m_whole = 0;
    m_failed = false;
    m_closing = false;
    m_f = util::openFile(path, "wb");
    if (!m_f) return false;
    m_thread = std::thread([this] { run(); });
    return true;
}

bool LiveDataLog::append(const uint8_t* bytes, size_t n) {
    if (!m_thread.joinable() || m_failed) return false;
    std::vector<uint8_t> record(bytes, bytes + n);
    std::unique_lock<std::mutex> g(m_mutex);
    // m_queued still counts the record being written. An empty queue admits a record of any size,
    // so one larger than kMaxQueued cannot wait forever.
    m_room.wait(g, [&] { return m_queued + n <= kMaxQueued || m_queue.empty() || m_failed; });
    if (m_failed) return false;
    m_queued += n;
    m_queue.push_back(std::move(record));
    m_work.notify_one();
    return true;
}

void LiveDataLog::run() {
    std::unique_lock<std::mutex> g(m_mutex);
    for (;;) {
        m_work.wait(g, [&] { return !m_queue.empty() || m_closing; });
        if (m_queue.empty()) return; // closing, and all written
        std::vector<uint8_t> record = std::move(m_queue.front());
        m_queue.pop_front();
        g.unlock();
        const bool ok = writeRecord(record);
        g.lock();
        m_queued -= record.size();
        if (!ok) {
            // The rest is skipped: the file ends with its last whole record.
            m_failed = true;
            m_queue.clear();
            m_queued = 0;
        }
        m_room.notify_all();
    }
}

bool LiveDataLog::writeRecord(const std::vector<uint8_t>& r) {
    if (!m_f) return false;
    // Flushed record by record, so m_whole counts only bytes handed to the system and is a length
    // the file can be cut back to.
    if (std::fwrite(r.data(), 1, r.size(), m_f) == r.size() && std::fflush(m_f) == 0) {
        m_whole += r.size();
        return true;
    }
    // Cut back to the last whole record; an empty log goes altogether.
    std::fclose(m_f);
    m_f = nullptr;
    std::error_code ec;
    const auto p = util::pathFromUtf8(m_path);
    if (m_whole == 0)
        std::filesystem::remove(p, ec);
    else
        std::filesystem::resize_file(p, m_whole, ec);
    return false;
}

bool LiveDataLog::close() {
    if (m_thread.joinable()) {
        {
            std::lock_guard<std::mutex> g(m_mutex);
            // Set under the mutex, or the writer could test its wait condition just before the
            // change and sleep through the notify.
            m_closing = true;
        }
        m_work.notify_one();
        m_thread.join();
    }
    if (m_f) std::fclose(m_f); // a failing close is ignored
    m_f = nullptr;
    return !m_failed;
}

size_t headerRegionLength(const BlockReader& r) {
    const int64_t off = r.headerInt(layout::kVarHeaderOffset);
    const int64_t count = r.headerInt(layout::kNumVars);
    // Offset 1000 and 300 variables of 144 bytes give 1000 + 43200 = 44200; a view of 40000 bytes
    // limits that to 40000.
    int64_t len = off + static_cast<int64_t>(layout::kVarHeaderSize) * count;
    if (off < 0 || count < 0 || len < static_cast<int64_t>(layout::kHeaderSize)) len = layout::kHeaderSize;
    return static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(r.view().size)));
}

} // namespace pitwire::telemetry
