#pragma once
// Free-standing helpers shared by the whole program: the time formatter of the feed
// records and the grid, padding, field splitting, name clean-up, Unix seconds, the
// program's version and modification time and the process priority switch. All are
// stateless. (The host's addresses and grid column fitting are the window's: app/.)
#include "util/clock.h"
#include "util/datetime.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pitwire::util {

// Seconds as text: "1:23.4567" (compact) or "00:01:23.4567" (full); past 24 hours a day
// count and "d" come first. Rounds to `Decimals` places (1..5; others mean 0), ties to even.
std::string FormatElapsedTime(double Value, bool Compact, int Decimals);

// S prefixed with copies of Pad up to Width characters, then cut to its first Width characters.
std::string PadLeft(std::string_view S, int Width, std::string_view Pad);

// Splits off the first field of S up to Delim, honouring a leading double quote; S keeps the rest.
std::string SplitNextField(std::string_view Delim, std::string& S);

// Trims, then replaces control characters and " * / : < > ? \ | by "_".
std::string MakeSafeName(std::string_view S);

// Whole seconds since 1970-01-01 of a local date-time, counted as if it were UTC
// (ties to even). A value before 1970 means "now" from the clock.
int64_t DateTimeToUnixSeconds(TDateTime Value, const Clock& clock = systemClock());

// major.minor.release.build of a program file; empty for a file without version. On Linux
// the program's own executable carries the version of the build.
std::string GetFileVersionString(const std::string& Path);

// Last-write time in local time, truncated to even seconds; the current time for a
// missing file or a folder.
TDateTime GetFileModifiedTime(const std::string& Path, const Clock& clock = systemClock());

// Process priority classes as the host numbers them.
constexpr int32_t kNormalPriorityClass = 32;
constexpr int32_t kRealtimePriorityClass = 256;
// Sets the process's priority class; a negative class throws std::out_of_range before
// anything is changed. Without an equivalent on the host it changes nothing.
void SetProcessPriority(int32_t PriorityClass);

// Full path of the running program.
std::string currentExecutablePath();

} // namespace pitwire::util
