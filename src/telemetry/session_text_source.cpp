#include "telemetry/session_text_source.h"

#include "telemetry/block_layout.h"
#include "telemetry/block_reader.h"
#include "util/cp1252.h"
#include "util/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <filesystem>

namespace pitwire::telemetry {

namespace L = layout;

SessionTextSource::SessionTextSource(std::shared_ptr<BlockSource> source) : m_source(std::move(source)) {}

void SessionTextSource::release() {
    m_view.reset();
    m_handle.reset();
}

namespace {
int32_t headerInt(const uint8_t* header, size_t off) {
    int32_t v;
    std::memcpy(&v, header + off, 4);
    return v;
}
} // namespace

SessionTextSource::Poll SessionTextSource::poll(int32_t& lastupdatecount, bool readText) {
    Poll out;
    if (m_view) {
        // Read through the view, never from a mapping: the block may be cut short at any
        // moment, and a part it no longer holds reads short.
        uint8_t header[L::kHeaderSize];
        if (m_view->read(0, header, sizeof header) && headerInt(header, L::kStatus) == L::kStatusConnected) {
            out.connected = true;
            const int32_t counter = headerInt(header, L::kSessionInfoUpdate);
            // A counter that went down means the publisher started over (a restarted
            // simulator, or one that recovered from a bad block): its text is read as new.
            if (!readText || lastupdatecount == counter) return out;
            out.startedOver = counter < lastupdatecount;
            const int32_t off = headerInt(header, L::kSessionInfoOffset);
            const int32_t len = headerInt(header, L::kSessionInfoLen);
            if (off >= 0 && readTextAt(static_cast<size_t>(off), len, out.raw)) {
                // A version is taken only when the header still names it once the text is
                // read (a writer that changed the block meanwhile gives it again) and it is
                // not empty (no text written yet).
                uint8_t after[L::kHeaderSize];
                if (out.raw.empty() || !m_view->read(0, after, sizeof after) ||
                    headerInt(after, L::kStatus) != L::kStatusConnected ||
                    headerInt(after, L::kSessionInfoUpdate) != counter) {
                    out.raw.clear();
                    out.startedOver = false;
                    return out;
                }
                out.previous = lastupdatecount;
                lastupdatecount = counter;
                out.counter = counter;
                out.text = util::cp1252ToUtf8(out.raw);
                return out;
            }
            // The text lies past the block's end: the block was cut short under the reader.
            // It is taken up again, whole, at a later tick; the version is read then.
            out.connected = false;
            out.raw.clear();
            out.startedOver = false;
        }
    }
    // Not live: release what is held and try again; the text is read on the next tick.
    release();
    m_handle = m_source->open();
    if (!m_handle) return out;
    m_view = m_handle->map();
    if (!m_view) {
        m_handle.reset();
        return out;
    }
    int32_t status = 0;
    if (!m_view->read(L::kStatus, &status, sizeof status) || status != L::kStatusConnected) release();
    return out;
}

bool SessionTextSource::readTextAt(size_t off, int32_t len, std::string& text) const {
    // Up to its first NUL, within the room the header gives it (no bound given: the block's
    // end); read in pieces so a short text in a large room costs its own length.
    constexpr size_t kPiece = 64 * 1024;
    const size_t room = len > 0 ? static_cast<size_t>(len) : SIZE_MAX;
    text.clear();
    std::string piece;
    while (text.size() < room) {
        piece.resize(std::min(kPiece, room - text.size()));
        const size_t got = m_view->readUpTo(off + text.size(), piece.data(), piece.size());
        const size_t nul = piece.find('\0');
        if (nul < got) {
            text.append(piece, 0, nul);
            return true;
        }
        text.append(piece, 0, got);
        // The block ends before the text does: whole only when no room was given.
        if (got < piece.size()) return len <= 0;
    }
    return true;
}

bool writeSessionInfoLog(const std::string& logsDir, int32_t counter, const std::string& raw,
                         std::string* error) {
    const std::string path =
        util::pathToUtf8(util::pathFromUtf8(logsDir) / ("sessioninfo_" + std::to_string(counter) + ".txt"));
    std::FILE* f = util::openFile(path, "wb");
    if (!f) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = std::fwrite(raw.data(), 1, raw.size(), f) == raw.size();
    const bool closed = std::fclose(f) == 0;
    if (!(ok && closed)) {
        // No half log is left behind (a full disk).
        std::error_code ec;
        std::filesystem::remove(util::pathFromUtf8(path), ec);
        if (error) *error = path + ": write failed";
        return false;
    }
    return true;
}

} // namespace pitwire::telemetry
