/*
 * Finds and copies the newest sample out of a shared telemetry block and locates variables in that
 * copy by name. Loading the catalogue fills the descriptors and sizes the buffer; each later copy
 * replaces the buffer's contents, and lookups combine descriptor, header length and buffer size to
 * decide what may be read. The catalogue has to be loaded before names can be found. Counts,
 * offsets and lengths from the block are checked against the view or the buffer before use.
 */
#include "telemetry/block_reader.h"

#include "telemetry/block_layout.h"
#include "util/cp1252.h"

namespace pitwire::telemetry {

namespace L = layout;

namespace {
// An 8-bit text field: up to its first NUL, never beyond its width.
std::string textField(const uint8_t* p, size_t width) {
    // A field that fills its whole width has no NUL, so the width has to end the scan.
    size_t n = 0;
    while (n < width && p[n] != 0) ++n;
    return util::cp1252ToUtf8(std::string_view(reinterpret_cast<const char*>(p), n));
}
} // namespace

int32_t BlockReader::status() const { return headerInt(L::kStatus); }
int32_t BlockReader::bufferLength() const { return headerInt(L::kBufLen); }

bool BlockReader::isWhole(std::string* why) const {
    // Returns false so that each check can record its reason and leave in one statement; the
    // caller may pass no string.
    auto fail = [&](std::string reason) {
        if (why) *why = std::move(reason);
        return false;
    };
    if (!m_view.data || m_view.size < L::kHeaderSize)
        return fail("it holds " + std::to_string(m_view.size) + " bytes, less than its header");
    const int32_t slots = headerInt(L::kNumBuf);
    if (slots < 1 || slots > L::kNumSlots) return fail("its buffer count is " + std::to_string(slots));
    // Held in 64 bits, like the offsets, so that adding two large 32-bit header values cannot wrap
    // around and pass the bounds test.
    const int64_t bufLen = headerInt(L::kBufLen);
    for (int k = 0; k < slots; ++k) {
        const int64_t off = headerInt(L::kSlots + L::kSlotSize * static_cast<size_t>(k) + L::kSlotBufOffset);
        if (bufLen <= 0 || off < 0 || off + bufLen > static_cast<int64_t>(m_view.size))
            return fail("sample buffer " + std::to_string(k) + " lies past its end (" + std::to_string(m_view.size) +
                        " bytes)");
    }
    return true;
}

// Works in two steps: the number of entries that fit is settled first, then each one is decoded. A
// truncated catalogue keeps its readable entries although the result is false. A true result can
// still leave a problem text, for instance when some variables lie outside the sample buffer.
bool BlockReader::LoadVarHeaders(const std::function<void()>& afterLength,
                                 const std::function<void(int, const TvarHeader&)>& perEntry) {
    m_problem.clear();
    varHeader.clear();
    if (!m_view.data || m_view.size < L::kHeaderSize) {
        m_problem = "telemetry block too small for its header (" + std::to_string(m_view.size) + " bytes)";
        // The callback runs on this early exit too, with the catalogue already emptied.
        if (afterLength) afterLength();
        return false;
    }
    const int64_t count = headerInt(L::kNumVars);
    const int64_t offset = headerInt(L::kVarHeaderOffset);
    const int64_t bufLen = headerInt(L::kBufLen);
    int64_t usable = 0;
    if (count < 0 || offset < 0) {
        m_problem = "variable catalogue has a negative count or offset (" + std::to_string(count) + " at " +
                    std::to_string(offset) + ")";
    } else {
        const int64_t room = static_cast<int64_t>(m_view.size) - offset;
        // Only whole descriptors count. A 1000-byte block with the catalogue at 112 has room for
        // 888 bytes, which is 6 descriptors of 144 bytes; a count of 10 is cut to 6 and reported.
        usable = room <= 0 ? 0 : std::min<int64_t>(count, room / static_cast<int64_t>(L::kVarHeaderSize));
        if (usable < count)
            m_problem = "variable catalogue of " + std::to_string(count) + " entries at offset " +
                        std::to_string(offset) + " runs past the end of the block (" + std::to_string(m_view.size) +
                        " bytes); " + std::to_string(usable) + " entries read";
    }
    varHeader.resize(static_cast<size_t>(usable));
    if (afterLength) afterLength();

    int outside = 0;
    for (int64_t k = 0; k < usable; ++k) {
        const size_t base = static_cast<size_t>(offset) + static_cast<size_t>(k) * L::kVarHeaderSize;
        // The limit on usable keeps the full descriptor inside the view, so the direct reads
        // through p need no check of their own.
        const uint8_t* p = m_view.data + base;
        TvarHeader& h = varHeader[static_cast<size_t>(k)];
        h.varType = readAt<int32_t>(m_view, base + L::kVarType);
        h.offset = readAt<int32_t>(m_view, base + L::kVarOffset);
        h.count = readAt<int32_t>(m_view, base + L::kVarCount);
        h.countAsTime = p[L::kVarCountAsTime] != 0;
        h.varname = textField(p + L::kVarName, L::kVarNameLen);
        h.vardesc = textField(p + L::kVarDesc, L::kVarDescLen);
        h.varunit = textField(p + L::kVarUnit, L::kVarUnitLen);
        // For this diagnostic only, the width is taken from the type code (the reads
        // themselves choose their width by the caller's binding).
        const int64_t width = h.varType == 5 ? 8 : (h.varType >= 2 && h.varType <= 4) ? 4 : 1;
        // Such a variable is only counted here. It stays in the catalogue, so indexes still match
        // the block order, and resolve decides later what can be read.
        if (h.offset < 0 || h.count < 1 || h.offset + width * h.count > bufLen) ++outside;
        if (perEntry) perEntry(static_cast<int>(k), h);
    }
    // An earlier problem is kept, because a cut catalogue says more than the variables that follow
    // from it.
    if (outside > 0 && m_problem.empty())
        m_problem = std::to_string(outside) + " variables lie outside the sample buffer of " +
                    std::to_string(bufLen) + " bytes and read as not found";
    if (bufLen <= 0 && m_problem.empty()) m_problem = "sample buffer length is " + std::to_string(bufLen);
    // Reads before the first copy see zeros, never memory outside data.
    if (bufLen > 0 && static_cast<int64_t>(data.size()) < bufLen && bufLen <= static_cast<int64_t>(m_view.size))
        data.resize(static_cast<size_t>(bufLen), 0);
    return usable == count && count >= 0;
}

// Picks the slot, compares its tick with lastlivetick, checks its bounds and only then touches
// data, so a refused or outdated buffer leaves the previous sample in place. lastlivetick is not
// updated here: until the caller stores the returned tick, another call copies the same buffer
// again.
BlockReader::CopyResult BlockReader::CopyLatestBuffer() {
    // Only the slots the header counts: a slot beyond them may hold a stale buffer.
    const int32_t slots = headerInt(L::kNumBuf);
    // A view that is unset or too small reads a count of 0 and also ends here.
    if (slots < 1 || slots > L::kNumSlots) {
        m_problem = "buffer count " + std::to_string(slots) + " is not 1 to " + std::to_string(L::kNumSlots) +
                    " (block not ready)";
        return {};
    }
    int32_t latest = 0;
    int slot = 0;
    for (int k = 0; k < slots; ++k) {
        const int32_t tick = headerInt(L::kSlots + L::kSlotSize * static_cast<size_t>(k) + L::kSlotTickCount);
        // The strict comparison keeps the first of equal ticks and passes over zero and negative
        // ones. Ticks 101, 104 and 102 choose slot 1.
        if (tick > latest) {
            latest = tick;
            slot = k;
        }
    }
    // Nothing newer to copy. With lastlivetick at 500, a highest tick of 500 is merely unchanged,
    // while 20 sets wentBack; a highest tick of 0 does not, since no slot has a usable tick.
    if (lastlivetick >= latest) return {false, 0, latest > 0 && latest < lastlivetick, latest};
    const int64_t bufLen = headerInt(L::kBufLen);
    const int64_t bufOff = headerInt(L::kSlots + L::kSlotSize * static_cast<size_t>(slot) + L::kSlotBufOffset);
    if (bufLen <= 0 || bufOff < 0 || bufOff + bufLen > static_cast<int64_t>(m_view.size)) {
        m_problem = "sample buffer of slot " + std::to_string(slot) + " (" + std::to_string(bufLen) +
                    " bytes at offset " + std::to_string(bufOff) + ") lies outside the block";
        return {};
    }
    // Grows but never shrinks, so a VarRef resolved against a longer buffer still points inside
    // data; dataLength carries the length of the current sample.
    if (data.size() < static_cast<size_t>(bufLen)) data.resize(static_cast<size_t>(bufLen));
    std::memcpy(data.data(), m_view.data + bufOff, static_cast<size_t>(bufLen));
    dataLength = static_cast<size_t>(bufLen);
    return {true, latest};
}

// Scans the catalogue from the start on each call, so repeated reads are cheaper through a VarRef
// resolved once. Names are compared in their converted UTF-8 form.
int BlockReader::FindVar(std::string_view name) const {
    for (size_t i = 0; i < varHeader.size(); ++i)
        if (varHeader[i].varname == name) return static_cast<int>(i);
    return -1;
}

// Does not look at the type code; the width alone decides how many elements fit. Before any buffer
// has been sized, data is empty and every name resolves to not found.
VarRef BlockReader::resolve(std::string_view name, int width) const {
    const int i = FindVar(name);
    if (i < 0) return {};
    const TvarHeader& h = varHeader[static_cast<size_t>(i)];
    // Only the part of the buffer that data is sure to hold.
    const int64_t bufLen = std::min<int64_t>(headerInt(L::kBufLen), static_cast<int64_t>(data.size()));
    if (h.offset < 0 || h.count < 1 || width <= 0) return {};
    // Elements that fit inside the sample buffer; the rest are never read.
    const int64_t fit = (bufLen - h.offset) / width;
    // A partly outside array is shortened, not refused: with 100 bytes, offset 90, width 4 and
    // count 64, two elements remain. An offset at or past the end gives zero or less and so not
    // found.
    const int64_t n = std::min<int64_t>(h.count, fit);
    if (n <= 0) return {};
    return {h.offset, static_cast<int32_t>(n)};
}

const char* kindName(VarKind k) {
    switch (k) {
    case VarKind::Bool: return "bool";
    case VarKind::Int: return "integer";
    case VarKind::Float: return "float";
    case VarKind::Double: return "double";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

// Checks the type code, then leaves the bounds to the width overload. *mismatch is written only
// for a wrong type, so an unknown name returns an empty reference with the string untouched, which
// lets a caller tell the two apart.
VarRef BlockReader::resolve(std::string_view name, VarKind kind, std::string* mismatch) const {
    const int i = FindVar(name);
    if (i < 0) return {};
    const int32_t type = varHeader[static_cast<size_t>(i)].varType;
    int width = 0;
    bool fits = false;
    switch (kind) {
    case VarKind::Bool:
        width = 1;
        fits = type == 0 || type == 1;
        break;
    // Integers and bit fields share a width of 4 with floats, so the width could not tell them
    // apart; the type code has to.
    case VarKind::Int:
        width = 4;
        fits = type == 2 || type == 3;
        break;
    case VarKind::Float:
        width = 4;
        fits = type == 4;
        break;
    case VarKind::Double:
        width = 8;
        fits = type == 5;
        break;
    }
    if (!fits) {
        if (mismatch)
            *mismatch = std::string(name) + " has type code " + std::to_string(type) + " where a " + kindName(kind) +
                        " is read";
        return {};
    }
    return resolve(name, width);
}

} // namespace pitwire::telemetry
