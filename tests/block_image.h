/*
 * Builds in one byte vector the block that telemetry readers expect, so tests can run on known
 * contents. The constructor writes the header, the variable catalogue and the place of each slot's
 * buffer. A test then fills samples with value, sets a slot's counter with tick, and hands the
 * bytes on through view or shared. Writes are not checked against the vector's size, so offsets
 * must stay inside it.
 */
#pragma once
// A small hand-built telemetry block: a catalogue of named variables at chosen offsets,
// one sample buffer length, four slots.
#include "telemetry/block_layout.h"
#include "telemetry/block_source.h"

#include <cstring>
#include <string>
#include <vector>

namespace pitwire::test {

struct BlockImage {
    std::vector<uint8_t> bytes;
    size_t varOff = 112;
    size_t bufOff0 = 0;
    int32_t bufLen = 0;

    struct Var {
        std::string name;
        int32_t offset;
        int32_t count;
        uint8_t countAsTime = 0;
        std::string desc = "desc";
        std::string unit = "unit";
        int32_t type = 2;
    };

    explicit BlockImage(const std::vector<Var>& vars, int32_t bufferLength = 64) : bufLen(bufferLength) {
        namespace L = telemetry::layout;
        // The catalogue starts at varOff and the four buffers follow it directly, so the number of
        // variables decides where samples begin.
        const size_t cat = varOff + L::kVarHeaderSize * vars.size();
        bufOff0 = cat;
        bytes.assign(cat + 4 * static_cast<size_t>(bufLen), 0);
        put(L::kStatus, 1);
        put(L::kTickRate, 60);
        put(L::kNumVars, static_cast<int32_t>(vars.size()));
        put(L::kVarHeaderOffset, static_cast<int32_t>(varOff));
        put(L::kBufLen, bufLen);
        put(L::kNumBuf, 4);
        // Slot entries are 16 bytes apart: the tick is at +0, left zero here, and the buffer's
        // offset at +4.
        for (int k = 0; k < 4; ++k) put(L::kSlots + 16 * static_cast<size_t>(k) + 4, static_cast<int32_t>(slotOffset(k)));
        for (size_t i = 0; i < vars.size(); ++i) {
            const size_t h = varOff + L::kVarHeaderSize * i;
            put(h + 0, vars[i].type);
            put(h + 4, vars[i].offset);
            put(h + 8, vars[i].count);
            bytes[h + 12] = vars[i].countAsTime;
            // At most 31 of the 32 name bytes are filled, so a zero always ends the name; a long
            // desc or unit may fill its field completely.
            std::memcpy(&bytes[h + 16], vars[i].name.data(), std::min<size_t>(vars[i].name.size(), 31));
            std::memcpy(&bytes[h + 48], vars[i].desc.data(), std::min<size_t>(vars[i].desc.size(), 64));
            std::memcpy(&bytes[h + 112], vars[i].unit.data(), std::min<size_t>(vars[i].unit.size(), 32));
        }
    }
    size_t slotOffset(int k) const { return bufOff0 + static_cast<size_t>(bufLen) * static_cast<size_t>(k); }
    void put(size_t off, int32_t v) { std::memcpy(&bytes[off], &v, 4); }
    void tick(int slot, int32_t t) { put(telemetry::layout::kSlots + 16 * static_cast<size_t>(slot), t); }
    // The offset counts from the slot's own buffer: with bufLen 64, slot 2 and off 8 land at
    // bufOff0 + 136.
    template <typename T> void value(int slot, size_t off, T v) { std::memcpy(&bytes[slotOffset(slot) + off], &v, sizeof v); }
    telemetry::ByteView view() const { return {bytes.data(), bytes.size()}; }
    // A copy made at the call; later writes to this image do not show in it.
    std::shared_ptr<const std::vector<uint8_t>> shared() const { return std::make_shared<const std::vector<uint8_t>>(bytes); }
};

} // namespace pitwire::test
