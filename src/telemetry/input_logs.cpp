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
    close();
    m_path = path;
    m_whole = 0;
    m_f = util::openFile(path, "wb");
    return m_f != nullptr;
}

bool LiveDataLog::append(const uint8_t* bytes, size_t n) {
    if (!m_f) return false;
    if (std::fwrite(bytes, 1, n, m_f) == n && std::fflush(m_f) == 0) {
        m_whole += n;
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

void LiveDataLog::close() {
    if (m_f) std::fclose(m_f); // a failing close is ignored
    m_f = nullptr;
}

size_t headerRegionLength(const BlockReader& r) {
    const int64_t off = r.headerInt(layout::kVarHeaderOffset);
    const int64_t count = r.headerInt(layout::kNumVars);
    int64_t len = off + static_cast<int64_t>(layout::kVarHeaderSize) * count;
    if (off < 0 || count < 0 || len < static_cast<int64_t>(layout::kHeaderSize)) len = layout::kHeaderSize;
    return static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(r.view().size)));
}

} // namespace pitwire::telemetry
