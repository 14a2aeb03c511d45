#pragma once
// Host services outside the helper module: files by UTF-8 name, the settings file's
// one-step replace, and socket details that differ between hosts. One implementation per
// host: platform_posix.cpp, platform_win.cpp.
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace pitwire::util {

// A path from a UTF-8 name (the program keeps every name in UTF-8; the wide-character
// calls of the host get it converted at this boundary).
std::filesystem::path pathFromUtf8(std::string_view utf8);
// The name of a path in UTF-8.
std::string pathToUtf8(const std::filesystem::path& p);

// std::fopen by UTF-8 name.
std::FILE* openFile(const std::string& utf8Path, const char* mode);
// Flushes an open file's data to the disk; false on failure.
bool syncFile(std::FILE* f);
// A file's last-write time in milliseconds since 1970-01-01 UTC; -1 when it cannot be read.
int64_t fileModifiedUnixMillis(const std::string& utf8Path);
// Whether an existing file is marked read-only (by its mode or attribute, not by what the
// current user may do, so the rule holds for an administrator too).
bool fileIsReadOnly(const std::string& utf8Path);
// Puts `from` in the place of `to` in one step, replacing an existing `to`; on failure
// returns false with the reason in *error and leaves `to` as it was.
bool replaceFile(const std::string& from, const std::string& to, std::string* error);

// The local date and time of a moment (thread-safe); false when the host cannot tell.
bool toLocalTime(std::time_t t, std::tm& out);

// Whether listening sockets set the address-reuse option. On POSIX it only allows a quick
// restart beside connections in TIME_WAIT; on Windows it would let a second listener take
// a port already in use, so it stays off there.
bool listenerReusesAddress();

// How many threads write the feeds on a host with this many cores: one per core, at most
// four, on POSIX; 16 on Windows, where a send waits more than it works (under Wine every
// send waits for a round trip to the Wine server), so writers in parallel keep a hundred
// clients a feed in step whatever the cores. The input thread keeps its pace beside them
// (it runs at a raised priority where allowed, and holds no lock a send holds): on two
// cores with a thousand clients a feed, the input missed no sample with one writer or with
// two, and one writer used more of a core and more memory, and delivered later. More than
// four writers cut the latency to a thousand clients by a tenth for a fifth more CPU.
int feedWriterThreads(int cores);
// The cores the calling thread may run on (a container's CPU set or taskset can allow fewer
// than the machine has, which is all the standard library counts); at least 1.
int usableCores();

// Raises the calling thread's scheduling priority where the system allows it (the input
// thread's, so that sampling comes before the feeds' writers): on Linux a nice of -10 for
// the thread, which needs the right to raise priority (root, CAP_SYS_NICE or an rlimit of
// the user's) and is left as it is without it. On Windows nothing: the whole process runs
// in a raised priority class while the input runs (SetProcessPriority). Returns whether
// it was raised.
bool raiseThisThreadPriority();

// The bytes a connected TCP socket's send queue holds that its peer has not yet taken
// (Linux: SIOCOUTQ). Windows says none: there the send buffer a feed sets is the bound.
size_t unsentInSystem(intptr_t socketHandle);

// Hands memory the program has freed back to the system where the allocator keeps it
// (after one very large session text, say); costs a pass over the free lists.
void releaseFreeMemory();

// The program's arguments after its own name, in UTF-8. On Windows they are read from the
// wide command line: the narrow argv holds them in the ANSI code page, which turns every
// character outside it (a "Jösé" folder on a Greek PC, say) into '?'. Elsewhere, argv.
std::vector<std::string> commandLineArguments(int argc, char** argv);
// Makes what the program prints to its console show as UTF-8 (on Windows the console's
// output code page; elsewhere the terminal already reads UTF-8).
void printUtf8();

// Whether the program was started on its own from the desktop (a double-click in the file
// manager): on Windows, when its console window was made for it alone. False where the
// host has no such thing, and when a command prompt or another program started it.
bool startedFromDesktop();
// Opens an address of the program's own (its console's) in the user's default browser;
// false with the reason in *error when it cannot.
bool openInDefaultBrowser(const std::string& url, std::string* error);

} // namespace pitwire::util
