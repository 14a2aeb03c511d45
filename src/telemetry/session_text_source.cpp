#include "telemetry/session_text_source.h"

#include "telemetry/block_layout.h"
#include "telemetry/block_reader.h"
#include "util/cp1252.h"
#include "util/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace pitwire::telemetry {

namespace L = layout;

SessionTextSource::SessionTextSource(std::shared_ptr<BlockSource> source) : m_source(std::move(source)) {}

void SessionTextSource::release() {
    m_view.reset();
    m_handle.reset();
}

SessionTextSource::Poll SessionTextSource::poll(int32_t& lastupdatecount, bool readText) {
    Poll out;
    if (m_view) {
        const ByteView v = m_view->bytes();
        if (readAt<int32_t>(v, L::kStatus) == L::kStatusConnected) {
            out.connected = true;
            const int32_t counter = readAt<int32_t>(v, L::kSessionInfoUpdate);
            if (readText && lastupdatecount < counter) {
                lastupdatecount = counter;
                out.counter = counter;
                const int32_t off = readAt<int32_t>(v, L::kSessionInfoOffset);
                if (off >= 0 && static_cast<size_t>(off) < v.size) {
                    const char* p = reinterpret_cast<const char*>(v.data + off);
                    const size_t n = strnlen(p, v.size - static_cast<size_t>(off));
                    out.raw.assign(p, n);
                }
                out.text = util::cp1252ToUtf8(out.raw);
            }
            return out;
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
    if (readAt<int32_t>(m_view->bytes(), L::kStatus) != L::kStatusConnected) release();
    return out;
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
