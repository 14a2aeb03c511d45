/*
 * Plays a recorded telemetry log back into a live shared-memory block at the pace it was recorded.
 * loadRecording() reads the whole file and indexes it: the offset of each sample and, beside it,
 * its tick number. runReplay() lays out a new block around the recorded header and catalogue, then
 * copies the samples in one by one, raising the signal after each and slipping in the session
 * texts where their times place them. Samples are offsets into the recording's bytes, so that
 * buffer must stay unchanged during the run. Helpers throw on unreadable files, and runReplay()
 * turns this into a message and a return of 1.
 */
#include "replay.h"

#include <charconv>

#include "block_writer.h"

#include "telemetry/block_layout.h"
#include "util/datetime.h"
#include "util/datetime_format.h"
#include "util/platform.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <algorithm>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pitwire::sim {

namespace L = telemetry::layout;
namespace fs = std::filesystem;

namespace {
// Copies the bytes because an offset in a file need not be aligned for an int. A read past the end
// gives 0, which the checks in loadRecording() then refuse or replace with a default.
int32_t intAt(const std::vector<uint8_t>& b, size_t off) {
    int32_t v = 0;
    if (off + 4 <= b.size()) std::memcpy(&v, b.data() + off, 4);
    return v;
}

// The header fields that stay the same for the life of a block; a sample buffer that
// matches all of them is taken as the next header region.
bool sameHeader(const std::vector<uint8_t>& b, size_t a, size_t c) {
    for (size_t f : {L::kVersion, L::kTickRate, L::kNumVars, L::kVarHeaderOffset, L::kNumBuf, L::kBufLen})
        if (intAt(b, a + f) != intAt(b, c + f)) return false;
    return true;
}

// Offset in a sample buffer of a named variable, or -1.
int32_t varOffset(const std::vector<uint8_t>& b, const std::string& name) {
    // Walks the catalogue of the header at the start of b, not those of header regions repeated
    // later in the file.
    const int32_t n = intAt(b, L::kNumVars), off = intAt(b, L::kVarHeaderOffset);
    for (int32_t k = 0; k < n; ++k) {
        const size_t h = static_cast<size_t>(off) + L::kVarHeaderSize * static_cast<size_t>(k);
        if (h + L::kVarHeaderSize > b.size()) break;
        const char* nm = reinterpret_cast<const char*>(b.data() + h + L::kVarName);
        // The name field may be full and have no terminating zero, hence strnlen(). Comparing
        // lengths first keeps a longer name with the same beginning from matching.
        if (strnlen(nm, L::kVarNameLen) == name.size() && std::memcmp(nm, name.data(), name.size()) == 0)
            return intAt(b, h + L::kVarOffset);
    }
    return -1;
}

std::string readFile(const std::string& path) {
    std::ifstream in(util::pathFromUtf8(path), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Local date-time of a file's last write, to the millisecond.
double fileTime(const fs::path& p) {
    const int64_t ms = util::fileModifiedUnixMillis(util::pathToUtf8(p));
    // A time that cannot be read becomes 0, which sorts the text first and puts it at the first
    // sample.
    return ms < 0 ? 0 : util::unixMillisToLocalDateTime(ms);
}

// Digits of s from position at, count of them; -1 when any is missing.
int digitsAt(const std::string& s, size_t at, size_t count) {
    if (at + count > s.size()) return -1;
    int v = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// The start time in a log name "LiveData_yyyy-mm-dd_hhnnss_zzz.ircdump", or 0.
double startFromName(const std::string& name) {
    const size_t p = name.find("LiveData_");
    if (p == std::string::npos) return 0;
    // From here the year is at 0, the month at 5, the day at 8, the time at 11, 13 and 15, and the
    // milliseconds at 18. The separators between them are not checked.
    const size_t b = p + 9; // yyyy-mm-dd_hhnnss_zzz
    const int y = digitsAt(name, b, 4), mo = digitsAt(name, b + 5, 2), d = digitsAt(name, b + 8, 2);
    const int h = digitsAt(name, b + 11, 2), mi = digitsAt(name, b + 13, 2), se = digitsAt(name, b + 15, 2);
    const int ms = digitsAt(name, b + 18, 3);
    // With 0 the start is unknown, and runReplay() then publishes all the texts at the first
    // sample.
    if (y < 0 || mo < 0 || d < 0 || h < 0 || mi < 0 || se < 0 || ms < 0 || !util::isValidDate(y, mo, d)) return 0;
    // Whole days plus a fraction of a day, which is why runReplay() divides seconds by 86400.
    return util::encodeDate(y, mo, d) + util::encodeTime(h, mi, se, ms);
}

// The counter N of a name "sessioninfo_N.txt", or nothing.
std::optional<int> sessionInfoCounter(const std::string& name) {
    const std::string head = "sessioninfo_", tail = ".txt";
    // The strict length test leaves at least one character for the number, so num[0] below exists.
    // "sessioninfo_12.txt" gives 12, "sessioninfo_-1.txt" gives -1 and "sessioninfo_.txt" nothing.
    if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
        name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    const std::string num = name.substr(head.size(), name.size() - head.size() - tail.size());
    size_t i = num[0] == '-' ? 1 : 0;
    if (i >= num.size()) return std::nullopt;
    for (; i < num.size(); ++i)
        if (num[i] < '0' || num[i] > '9') return std::nullopt;
    int n = 0;
    // Digits alone are not enough: a number too large for an int is refused here.
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
    return n;
}

struct TextVersion {
    int counter = 0;
    double when = 0; // local date-time of the log file
    std::string bytes;
};
} // namespace

// Expects a header with its catalogue, then samples of bufLen bytes back to back, with the header
// region possibly repeated between them. Throws if the start is not a usable header.
Recording loadRecording(const std::string& path) {
    Recording r;
    {
        std::string s = readFile(path);
        r.bytes.assign(s.begin(), s.end());
    }
    const auto& b = r.bytes;
    if (b.size() < L::kHeaderSize) throw std::runtime_error(path + " is too short for a block header");
    // Held in 64 bits so that the size of the region computed below cannot overflow on a damaged
    // header.
    const int64_t nVars = intAt(b, L::kNumVars), varOff = intAt(b, L::kVarHeaderOffset);
    r.bufLen = intAt(b, L::kBufLen);
    // A missing or negative rate becomes 60, as the replay divides by it.
    r.tickRate = intAt(b, L::kTickRate) > 0 ? intAt(b, L::kTickRate) : 60;
    if (nVars <= 0 || varOff < static_cast<int64_t>(L::kHeaderSize) || r.bufLen <= 0)
        throw std::runtime_error(path + " does not start with a block header");
    const int64_t region = varOff + static_cast<int64_t>(L::kVarHeaderSize) * nVars;
    if (region > static_cast<int64_t>(b.size())) throw std::runtime_error(path + ": the catalogue is cut off");
    r.headerRegion = static_cast<size_t>(region);
    // Without this variable each entry in ticks is 0, and the replay times the samples by their
    // index instead.
    const int32_t tickOff = varOffset(b, "SessionTick");
    size_t pos = r.headerRegion;
    const size_t bl = static_cast<size_t>(r.bufLen);
    // An incomplete sample at the end is left out: with a region of 1000 bytes, samples of 200 and
    // a file of 1500, the samples start at 1000 and 1200 and the last 100 bytes are dropped.
    while (pos + bl <= b.size()) {
        // Tested before the bytes are taken as a sample; a repeated header read as samples would
        // shift all that follow it.
        if (pos + r.headerRegion <= b.size() && sameHeader(b, 0, pos)) {
            ++r.reattaches;
            pos += r.headerRegion;
            continue;
        }
        // samples and ticks grow together, so one index serves both.
        r.samples.push_back(pos);
        r.ticks.push_back(tickOff >= 0 ? intAt(b, pos + static_cast<size_t>(tickOff)) : 0);
        pos += bl;
    }
    return r;
}

int runReplay(const ReplayOptions& opt, std::atomic<bool>& stop) {
    try {
        Recording rec = loadRecording(opt.path);
        // Session texts: one given file, or every version logged beside the recording.
        std::vector<TextVersion> texts;
        if (!opt.sessionInfoPath.empty()) {
            // A single given text has time 0 and so stays at the first sample.
            texts.push_back({1, 0, readFile(opt.sessionInfoPath)});
        } else {
            const fs::path recording = util::pathFromUtf8(opt.path);
            // A bare file name has no parent path, and an empty path cannot be listed, so the
            // current directory stands in.
            const fs::path dir = recording.parent_path().empty() ? fs::path(".") : recording.parent_path();
            for (const auto& e : fs::directory_iterator(dir)) {
                if (auto n = sessionInfoCounter(util::pathToUtf8(e.path().filename())))
                    texts.push_back({*n, fileTime(e.path()), readFile(util::pathToUtf8(e.path()))});
            }
            // Ordered by time and not by counter, because publishTexts() goes through the list
            // once, from front to back.
            std::sort(texts.begin(), texts.end(), [](auto& a, auto& c) { return a.when < c.when; });
        }
        size_t textCap = 512 * 1024;
        // Room for the longest text and a closing zero, so no later version outgrows the block.
        for (auto& t : texts) textCap = std::max(textCap, t.bytes.size() + 1);

        // Block: the recorded header region, then the session text, then the buffers.
        BlockGeometry geo;
        geo.varHeaderOffset = intAt(rec.bytes, L::kVarHeaderOffset);
        // Rounded up to a multiple of 16: a region of 1000 bytes puts the text at 1015 / 16 * 16 =
        // 1008.
        geo.sessionInfoOffset = static_cast<int32_t>((rec.headerRegion + 15) / 16 * 16);
        geo.sessionInfoCapacity = static_cast<int32_t>(textCap);
        geo.bufLen = rec.bufLen;
        int64_t off = (geo.sessionInfoOffset + static_cast<int64_t>(textCap) + 15) / 16 * 16;
        for (int k = 0; k < kSampleBuffers; ++k) {
            geo.bufOffset[k] = static_cast<int32_t>(off);
            off = (off + geo.bufLen + 15) / 16 * 16;
        }
        geo.totalSize = static_cast<size_t>(off);
        // The signal first: a reader that finds the block finds its signal too.
        const std::unique_ptr<TickSignal> ticked = opt.signal ? createTickSignal(opt.blockName) : nullptr;
        auto region = createSharedRegion(opt.blockName, geo.totalSize);
        BlockWriter w(*region, geo);
        // Copied whole, then patched: the fields below still hold the recorded block's offsets and
        // state, which do not fit this layout.
        w.writeRaw(0, rec.bytes.data(), rec.headerRegion);
        auto put = [&](size_t at, int32_t v) { w.writeRaw(at, reinterpret_cast<const uint8_t*>(&v), 4); };
        put(L::kStatus, 0);
        put(L::kSessionInfoUpdate, 0);
        put(L::kSessionInfoOffset, geo.sessionInfoOffset);
        put(L::kSessionInfoLen, geo.sessionInfoCapacity);
        put(L::kNumBuf, kSampleBuffers);
        // All four slots of the header are rewritten, so none keeps a recorded offset; those
        // beyond kSampleBuffers get 0.
        for (int k = 0; k < 4; ++k) {
            put(L::kSlots + L::kSlotSize * static_cast<size_t>(k) + L::kSlotTickCount, 0);
            put(L::kSlots + L::kSlotSize * static_cast<size_t>(k) + L::kSlotBufOffset,
                k < kSampleBuffers ? geo.bufOffset[k] : 0);
        }

        // Where each logged version of the text belongs: the recording's samples came at the
        // tick rate from the start time in its name; a version is published at the first
        // sample at or after the moment it was logged (within the monitor's 100 ms).
        const double start = startFromName(util::pathToUtf8(util::pathFromUtf8(opt.path).filename()));
        std::vector<size_t> textAt(texts.size(), 0);
        if (opt.sessionInfoPath.empty() && start > 0) {
            for (size_t t = 0; t < texts.size(); ++t) {
                size_t i = 0;
                const int32_t t0 = rec.ticks.empty() ? 0 : rec.ticks.front();
                while (i < rec.samples.size()) {
                    // Seconds since the first sample: tick 1600 after a first tick of 1000 at 60 a
                    // second is 10 s. Where the tick is not above the first, because it is missing
                    // or went back, the index is used.
                    const double secs = rec.ticks[i] > t0 ? double(rec.ticks[i] - t0) / rec.tickRate : double(i) / rec.tickRate;
                    if (start + secs / 86400.0 >= texts[t].when - 0.1 / 86400.0) break;
                    ++i;
                }
                // A text later than the last sample gets an index past the end and is never
                // published.
                textAt[t] = i;
            }
        }
        size_t nextText = 0;
        auto publishTexts = [&](size_t sample) {
            while (nextText < texts.size() && textAt[nextText] <= sample) {
                // The recorded counter goes out with the text, so readers see the update numbers
                // of the original run.
                w.setSessionInfoRaw(texts[nextText].bytes, texts[nextText].counter);
                ++nextText;
            }
        };
        if (!opt.quiet)
            std::cout << "pitwire-sim: replaying " << rec.samples.size() << " samples of " << opt.path << " with "
                      << texts.size() << " session texts" << std::endl;

        using clock = std::chrono::steady_clock;
        auto due = clock::now();
        for (size_t i = 0; i < rec.samples.size() && !stop; ++i) {
            publishTexts(i);
            // The block's tick count is the sample's position from 1, so it rises by one each time
            // even where the recorded ticks repeat or go back.
            w.publish(rec.bytes.data() + rec.samples[i], static_cast<int32_t>(i + 1));
            if (ticked) ticked->raise();
            // Only after the first sample is in, so a reader that sees the connected status has
            // data to read.
            if (i == 0) w.setConnected(true);
            // A gap in the recorded ticks is waited out in full; a repeated or falling tick, and
            // the last sample, count as one.
            int32_t dticks = 1;
            if (i + 1 < rec.ticks.size() && rec.ticks[i + 1] > rec.ticks[i]) dticks = rec.ticks[i + 1] - rec.ticks[i];
            // A gap of 3 ticks at 60 a second and speed 2 is 1e6 * 3 / 60 / 2 = 25000
            // microseconds. Adding to due keeps the time spent publishing from slowing the replay.
            due += std::chrono::microseconds(static_cast<int64_t>(1e6 * dticks / rec.tickRate / opt.speed));
            std::this_thread::sleep_until(due);
        }
        // Let the last sample be read before the block goes away.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // The status drops while the block still exists; the region is destroyed on return.
        w.setConnected(false);
        if (!opt.quiet) std::cout << "pitwire-sim: replay done" << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "pitwire-sim: " << e.what() << "\n";
        return 1;
    }
}

} // namespace pitwire::sim
