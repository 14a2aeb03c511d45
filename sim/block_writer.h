#pragma once
// Writes a telemetry block the way the simulator does: header, catalogue, session text and
// four rotating sample buffers. Each new sample is written whole into the slot with the
// oldest tick before that slot's tick count is raised.
#include "catalogue.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pitwire::sim {

// A writable byte region holding the block: POSIX shared memory, or plain memory for a
// snapshot image.
class Region {
public:
    virtual ~Region() = default;
    virtual uint8_t* data() = 0;
    virtual size_t size() const = 0;
};

// Creates (replacing any stale object of that name) a shared-memory object; removed when
// the region is destroyed.
std::unique_ptr<Region> createSharedRegion(const std::string& blockName, size_t size);
std::unique_ptr<Region> createMemoryRegion(size_t size);

// The publisher's signal that it has written a new tick, as the simulator gives one
// (telemetry/block_layout.h names it): on Windows the named auto-reset event the bridge
// waits on, set at every tick; on POSIX hosts a count of the ticks in a shared-memory object
// of its own, raised with a wake of everyone waiting on it. Removed when destroyed.
class TickSignal {
public:
    virtual ~TickSignal() = default;
    virtual void raise() = 0;
};
std::unique_ptr<TickSignal> createTickSignal(const std::string& blockName);

// The clock the stand-in states its ticks' times on (--tick-times), in ns: the host's raw
// monotonic clock (CLOCK_MONOTONIC_RAW), which Wine's performance counter counts too, so a
// benchmark on Linux compares the times with its own readings of that clock.
int64_t tickClockNanos();

// The simulator rotates its samples through three buffers; the header has room for four
// and leaves the fourth slot zero.
constexpr int kSampleBuffers = 3;

struct BlockGeometry {
    int32_t varHeaderOffset = 0;
    int32_t sessionInfoOffset = 0;
    int32_t sessionInfoCapacity = 0;
    int32_t bufLen = 0;
    int32_t bufOffset[kSampleBuffers] = {0, 0, 0};
    size_t totalSize = 0;
};

BlockGeometry layoutFor(const Catalogue& cat, int32_t sessionInfoCapacity = 512 * 1024);

class BlockWriter {
public:
    BlockWriter(Region& region, const BlockGeometry& geo);
    // Writes the header fields and the catalogue; status stays 0 until setConnected.
    void writeCatalogue(const Catalogue& cat, int32_t tickRate);
    // Copies a header region (header + catalogue) recorded from another block.
    void writeRaw(size_t offset, const uint8_t* bytes, size_t n);
    void setConnected(bool on);
    // Replaces the session text (UTF-8, stored in Windows-1252) and raises the update counter.
    void setSessionInfo(const std::string& utf8Text);
    // Sets the update counter to a given value (replay).
    void setSessionInfoRaw(const std::string& bytes, int32_t counter);
    int32_t sessionInfoUpdate() const;
    // Publishes one sample buffer with its tick count (> 0).
    void publish(const uint8_t* sample, int32_t tick);
    const BlockGeometry& geometry() const { return m_geo; }
    Region& region() { return m_region; }

private:
    void putInt(size_t off, int32_t v);
    int32_t getInt(size_t off) const;
    Region& m_region;
    BlockGeometry m_geo;
};

} // namespace pitwire::sim
