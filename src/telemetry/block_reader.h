#pragma once
// The reader of the simulator's telemetry block over a read-only byte view: the header,
// the variable catalogue, the choice and copy of the newest sample buffer, and the typed
// reads of values by name from the copy.
//
// The view may be corrupt, truncated or hostile: nothing is ever read outside it. A
// catalogue entry that lies outside the view is left out; a variable whose values lie
// outside the sample buffer reads as not found. What was wrong is kept as a one-line
// reason (attachProblem) for the debug log.
//
// Threads: a reader belongs to one thread (the input thread, or the status monitor for
// its own view); it has no locks.
#include "telemetry/block_source.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pitwire::telemetry {

// The program's copy of one variable descriptor.
struct TvarHeader {
    int32_t varType = 0;   // type code, copied, never interpreted
    int32_t offset = 0;    // offset of element 0 inside a sample buffer
    int32_t count = 0;     // elements: 1 for a scalar, one per car index for a per-car array
    bool countAsTime = false;
    std::string varname;
    std::string vardesc;
    std::string varunit;
};
using TvarList = std::vector<TvarHeader>;

// A variable resolved once for one read width: where its element 0 lies and how many
// elements may be read. An unusable variable has no elements.
struct VarRef {
    int32_t offset = 0;
    int32_t count = 0;
    bool found() const { return count > 0; }
};

// What a variable is read as, and the simulator's type codes each accepts: bool (char 0,
// bool 1), 32-bit integer (int 2, bit field 3), float (4), double (5).
enum class VarKind { Bool, Int, Float, Double };
const char* kindName(VarKind k);

// Reads a little-endian value of type T at byte offset off of a view; 0 outside it.
template <typename T> T readAt(ByteView v, size_t off) {
    T x{};
    if (v.data && off <= v.size && sizeof(T) <= v.size - off) std::memcpy(&x, v.data + off, sizeof(T));
    return x;
}

class BlockReader {
public:
    void setView(ByteView v) { m_view = v; }
    ByteView view() const { return m_view; }

    // Header fields (0 when the view is too small).
    int32_t headerInt(size_t offset) const { return readAt<int32_t>(m_view, offset); }
    int32_t status() const;
    int32_t bufferLength() const;
    // Whether the view holds the whole block its header describes: the header, and the
    // sample buffer of every slot the buffer count names. A block cut short (a file cut, a
    // shared-memory object shrunk) is not whole; *why says what is missing.
    bool isWhole(std::string* why = nullptr) const;

    // Reads the catalogue into varHeader. afterLength runs once the catalogue's length is
    // set and before its entries are read; perEntry gets each entry with its index.
    // Returns false when the header or catalogue is unusable (attachProblem says why).
    bool LoadVarHeaders(const std::function<void()>& afterLength = {},
                        const std::function<void(int, const TvarHeader&)>& perEntry = {});

    struct CopyResult {
        bool copied = false;
        int32_t tick = 0;
        // The highest tick count (`latest`) is below lastlivetick: the publisher started over.
        bool wentBack = false;
        int32_t latest = 0;
    };
    // Copies the slot with the highest tick count (first of equal maxima; ticks <= 0 never
    // chosen) among the header's buffer count (1 .. 4; any other count is a block not
    // ready) into data when it is newer than lastlivetick.
    CopyResult CopyLatestBuffer();

    // Index of the first variable of that exact name, or -1.
    int FindVar(std::string_view name) const;

    // Typed reads by name at an element index (negative reads element 0); the not-found
    // values are -1, -1.0, -1.0 and false.
    int32_t GetVarInt(std::string_view name, int32_t idx) const { return readInt(resolve(name, 4), idx); }
    float GetVarFloat(std::string_view name, int32_t idx) const { return readFloat(resolve(name, 4), idx); }
    double GetVarDouble(std::string_view name, int32_t idx) const { return readDouble(resolve(name, 8), idx); }
    bool GetVarBool(std::string_view name, int32_t idx) const { return readBool(resolve(name, 1), idx); }

    // Resolves a name once; reads through the result cost no lookup.
    VarRef resolve(std::string_view name, int width) const;
    // The same for a read of that kind; a variable whose type code is not of that kind is
    // left unbound (never misread), with the reason in *mismatch.
    VarRef resolve(std::string_view name, VarKind kind, std::string* mismatch) const;
    int32_t readInt(VarRef r, int32_t idx) const { return readValue<int32_t>(r, idx, -1); }
    float readFloat(VarRef r, int32_t idx) const { return readValue<float>(r, idx, -1.0f); }
    double readDouble(VarRef r, int32_t idx) const { return readValue<double>(r, idx, -1.0); }
    bool readBool(VarRef r, int32_t idx) const { return readValue<uint8_t>(r, idx, 0) != 0; }

    // Why the last LoadVarHeaders or CopyLatestBuffer found the block unusable; empty when fine.
    const std::string& attachProblem() const { return m_problem; }

    TvarList varHeader;           // the catalogue, in block order
    std::vector<uint8_t> data;    // the copied sample buffer; sized at attach, grown when needed, never shrunk
    size_t dataLength = 0;        // bytes of data holding the current sample
    int32_t lastlivetick = 0;     // tick count of the last buffer copied; set by the caller

private:
    // A resolved variable lies inside the buffer length it was resolved against, and data
    // always holds at least that many bytes (it is sized at attach and only grows), so the
    // element count is the only bound to test.
    template <typename T> T readValue(VarRef r, int32_t idx, T notFound) const {
        const auto i = static_cast<uint32_t>(idx < 0 ? 0 : idx);
        if (i >= static_cast<uint32_t>(r.count)) return notFound;
        T x;
        std::memcpy(&x, data.data() + static_cast<size_t>(r.offset) + i * sizeof(T), sizeof(T));
        return x;
    }

    ByteView m_view;
    std::string m_problem;
};

} // namespace pitwire::telemetry
