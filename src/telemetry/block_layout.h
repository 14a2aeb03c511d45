#pragma once
// Byte layout of the simulator's telemetry block, as the simulator publishes it. All
// integers little-endian 32-bit signed; offsets from the start of the block.
#include <cstddef>
#include <cstdint>

namespace pitwire::telemetry::layout {

inline constexpr char kDefaultBlockName[] = "IRSDKMemMapFileName";
// The publisher's signal that it has written a new tick: on Windows the simulator's named
// event "Local\IRSDKDataValidEvent" for its own block; for a block of another name (the
// stand-in's) an event named after the block with ".DataValid". On POSIX hosts, where no
// simulator runs, the stand-in's equivalent: a 4-byte shared-memory object of that name
// ("/" + block + ".DataValid") holding a count of the ticks written, which readers wait on.
inline constexpr char kDefaultDataValidEvent[] = "Local\\IRSDKDataValidEvent";
inline constexpr char kDataValidSuffix[] = ".DataValid";

inline constexpr size_t kHeaderSize = 112;
inline constexpr size_t kVersion = 0;
inline constexpr size_t kStatus = 4;            // bit 0: connected and live
inline constexpr size_t kTickRate = 8;
inline constexpr size_t kSessionInfoUpdate = 12; // changes with the session-information text
inline constexpr size_t kSessionInfoLen = 16;
inline constexpr size_t kSessionInfoOffset = 20;
inline constexpr size_t kNumVars = 24;
inline constexpr size_t kVarHeaderOffset = 28;
inline constexpr size_t kNumBuf = 32;
inline constexpr size_t kBufLen = 36;
inline constexpr size_t kSlots = 48;            // four slots of 16 bytes
inline constexpr size_t kSlotSize = 16;
inline constexpr size_t kSlotTickCount = 0;
inline constexpr size_t kSlotBufOffset = 4;
inline constexpr int kNumSlots = 4;

inline constexpr size_t kVarHeaderSize = 144;
inline constexpr size_t kVarType = 0;
inline constexpr size_t kVarOffset = 4;
inline constexpr size_t kVarCount = 8;
inline constexpr size_t kVarCountAsTime = 12;
inline constexpr size_t kVarName = 16;
inline constexpr size_t kVarNameLen = 32;
inline constexpr size_t kVarDesc = 48;
inline constexpr size_t kVarDescLen = 64;
inline constexpr size_t kVarUnit = 112;
inline constexpr size_t kVarUnitLen = 32;

inline constexpr int32_t kStatusConnected = 1;

} // namespace pitwire::telemetry::layout
