/*
 * Lays a telemetry block out in a byte region and keeps its header, catalogue, session text and
 * sample buffers up to date for a reader in another process. layoutFor turns a catalogue into
 * offsets, a region of at least that total size is created, and BlockWriter fills it in place. The
 * catalogue has to be written before the session text and samples, because writing it resets the
 * update counter and the tick counts those steps build on. Text and sample bytes are copied first,
 * and the counter that announces them is stored last.
 */
#include "block_writer.h"

#include "telemetry/block_layout.h"
#include "util/cp1252.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

namespace pitwire::sim {

namespace L = telemetry::layout;

namespace {
// The vector is sized once and never grows, so the pointer from data() stays valid for the
// region's lifetime.
class MemRegion final : public Region {
public:
    explicit MemRegion(size_t n) : m_bytes(n, 0) {}
    uint8_t* data() override { return m_bytes.data(); }
    size_t size() const override { return m_bytes.size(); }

private:
    std::vector<uint8_t> m_bytes;
};

// Rounds up to a multiple of 16: 17 gives 32, and 32 stays 32. The sum is taken in 64 bits, but
// the result must fit in 32.
int32_t align16(int64_t v) { return static_cast<int32_t>((v + 15) / 16 * 16); }
} // namespace


std::unique_ptr<Region> createMemoryRegion(size_t size) { return std::make_unique<MemRegion>(size); }

BlockGeometry layoutFor(const Catalogue& cat, int32_t sessionInfoCapacity) {
    BlockGeometry g;
    g.varHeaderOffset = align16(L::kHeaderSize + 32);
    g.sessionInfoOffset =
        align16(g.varHeaderOffset + static_cast<int64_t>(L::kVarHeaderSize) * static_cast<int64_t>(cat.vars().size()));
    g.sessionInfoCapacity = sessionInfoCapacity;
    g.bufLen = cat.bufferLength();
    // The full text capacity is reserved, not the current text length, so later texts never move
    // the sample buffers.
    int64_t off = align16(g.sessionInfoOffset + static_cast<int64_t>(sessionInfoCapacity));
    for (int k = 0; k < kSampleBuffers; ++k) {
        g.bufOffset[k] = static_cast<int32_t>(off);
        off = align16(off + g.bufLen);
    }
    g.totalSize = static_cast<size_t>(off);
    return g;
}

// Only a reference to the region is kept, so the region must outlive the writer. This size check
// covers the later writes at geometry offsets.
BlockWriter::BlockWriter(Region& region, const BlockGeometry& geo) : m_region(region), m_geo(geo) {
    if (region.size() < geo.totalSize) throw std::runtime_error("block region too small");
}

void BlockWriter::putInt(size_t off, int32_t v) {
    // Header fields are read by another process while we run; store them whole, with
    // release order so the buffer or text written before is complete when the field moves.
    std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(m_region.data() + off)).store(v, std::memory_order_release);
}

int32_t BlockWriter::getInt(size_t off) const {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(const_cast<Region&>(m_region).data() + off))
        .load(std::memory_order_acquire);
}

void BlockWriter::writeCatalogue(const Catalogue& cat, int32_t tickRate) {
    uint8_t* b = m_region.data();
    putInt(L::kVersion, 2);
    putInt(L::kStatus, 0);
    putInt(L::kTickRate, tickRate);
    putInt(L::kSessionInfoUpdate, 0);
    putInt(L::kSessionInfoLen, m_geo.sessionInfoCapacity);
    putInt(L::kSessionInfoOffset, m_geo.sessionInfoOffset);
    putInt(L::kNumVars, static_cast<int32_t>(cat.vars().size()));
    putInt(L::kVarHeaderOffset, m_geo.varHeaderOffset);
    putInt(L::kNumBuf, kSampleBuffers);
    putInt(L::kBufLen, m_geo.bufLen);
    for (int k = 0; k < 4; ++k) { // the unused fourth slot is written zero
        putInt(L::kSlots + L::kSlotSize * static_cast<size_t>(k) + L::kSlotTickCount, 0);
        putInt(L::kSlots + L::kSlotSize * static_cast<size_t>(k) + L::kSlotBufOffset,
               k < kSampleBuffers ? m_geo.bufOffset[k] : 0);
    }
    for (size_t i = 0; i < cat.vars().size(); ++i) {
        const VarDef& v = cat.vars()[i];
        uint8_t* h = b + m_geo.varHeaderOffset + L::kVarHeaderSize * i;
        // Clearing the whole entry first supplies the zero that ends each text, since putText
        // copies none.
        std::memset(h, 0, L::kVarHeaderSize);
        std::memcpy(h + L::kVarType, &v.type, 4);
        std::memcpy(h + L::kVarOffset, &v.offset, 4);
        std::memcpy(h + L::kVarCount, &v.count, 4);
        h[L::kVarCountAsTime] = v.countAsTime ? 1 : 0;
        // Cuts the converted text at width - 1 bytes; a width of 32 keeps at most 31 and leaves
        // the terminator.
        auto putText = [&](size_t at, size_t width, const std::string& utf8) {
            std::string t = util::utf8ToCp1252(utf8);
            std::memcpy(h + at, t.data(), std::min(t.size(), width - 1));
        };
        putText(L::kVarName, L::kVarNameLen, v.name);
        putText(L::kVarDesc, L::kVarDescLen, v.desc);
        putText(L::kVarUnit, L::kVarUnitLen, v.unit);
    }
}

void BlockWriter::writeRaw(size_t offset, const uint8_t* bytes, size_t n) {
    if (offset + n > m_region.size()) throw std::runtime_error("raw write outside the block");
    std::memcpy(m_region.data() + offset, bytes, n);
}

void BlockWriter::setConnected(bool on) { putInt(L::kStatus, on ? L::kStatusConnected : 0); }

// Takes the next number from the block itself: after writeCatalogue has stored 0, the first text
// gets 1.
void BlockWriter::setSessionInfo(const std::string& utf8Text) {
    setSessionInfoRaw(util::utf8ToCp1252(utf8Text), getInt(L::kSessionInfoUpdate) + 1);
}

void BlockWriter::setSessionInfoRaw(const std::string& bytes, int32_t counter) {
    const size_t cap = static_cast<size_t>(m_geo.sessionInfoCapacity);
    const size_t n = std::min(bytes.size(), cap - 1);
    uint8_t* p = m_region.data() + m_geo.sessionInfoOffset;
    std::memcpy(p, bytes.data(), n);
    // Clears the rest of the capacity, so a shorter text leaves no tail of the longer one before
    // it.
    std::memset(p + n, 0, cap - n);
    putInt(L::kSessionInfoUpdate, counter);
}

int32_t BlockWriter::sessionInfoUpdate() const { return getInt(L::kSessionInfoUpdate); }

void BlockWriter::publish(const uint8_t* sample, int32_t tick) {
    // The oldest slot: the one with the lowest tick count.
    int oldest = 0;
    int32_t low = getInt(L::kSlots);
    for (int k = 1; k < kSampleBuffers; ++k) {
        int32_t t = getInt(L::kSlots + L::kSlotSize * static_cast<size_t>(k));
        // On equal ticks the lowest index wins. Starting from 0, 0, 0, ticks 1, 2 and 3 go to
        // slots 0, 1 and 2, and tick 4 replaces tick 1 in slot 0.
        if (t < low) {
            low = t;
            oldest = k;
        }
    }
    std::memcpy(m_region.data() + m_geo.bufOffset[oldest], sample, static_cast<size_t>(m_geo.bufLen));
    putInt(L::kSlots + L::kSlotSize * static_cast<size_t>(oldest) + L::kSlotTickCount, tick);
}

} // namespace pitwire::sim
