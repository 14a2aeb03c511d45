#include "telemetry/input_logs.h"

#include "telemetry/block_layout.h"
#include "util/cp1252.h"
#include "util/platform.h"

namespace pitwire::telemetry {

std::string CatalogueLog::row(int id, const TvarHeader& h) {
    return std::to_string(id) + "," + h.varname + "," + h.vardesc + "," + h.varunit + "," + std::to_string(h.varType) +
           "," + std::to_string(h.offset) + "," + std::to_string(h.count) + "," + (h.countAsTime ? "True" : "False");
}

bool CatalogueLog::open(const std::string& path) {
    close();
    m_f = util::openFile(path, "wb");
    if (!m_f) return false;
    std::fputs("ID,Name,Description,Unit,Type,OffSet,Count,CountAsTime\n", m_f);
    return true;
}

void CatalogueLog::writeRow(int id, const TvarHeader& h) {
    if (!m_f) return;
    const std::string line = util::utf8ToCp1252(row(id, h)) + "\n";
    std::fwrite(line.data(), 1, line.size(), m_f);
}

void CatalogueLog::close() {
    if (m_f) std::fclose(m_f);
    m_f = nullptr;
}

bool LiveDataLog::open(const std::string& path) {
    close();
    m_f = util::openFile(path, "wb");
    return m_f != nullptr;
}

bool LiveDataLog::append(const uint8_t* bytes, size_t n) {
    if (!m_f) return false;
    return std::fwrite(bytes, 1, n, m_f) == n;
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
