#pragma once
// The status monitor's own view of the block, for the session-information text: the
// new-version test by the header's update counter, and the session-information log.
// Engine loop only.
#include "telemetry/block_source.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pitwire::telemetry {

class SessionTextSource {
public:
    explicit SessionTextSource(std::shared_ptr<BlockSource> source);

    struct Poll {
        bool connected = false;          // a view of a live block is held
        std::optional<std::string> text; // a new version (UTF-8), when the counter moved
        int32_t counter = 0;
        std::string raw; // the same text as the block holds it (Windows-1252)
        // The counter went down (from `previous` to `counter`): the publisher started over,
        // and its text is read as a new version.
        bool startedOver = false;
        int32_t previous = 0;
    };
    // One tick of the monitor's first step: with a live view, a counter other than
    // lastupdatecount (above it, or below it when the publisher started over) gives the
    // text of that version (read up to its first NUL, within the
    // room the header gives it) and moves lastupdatecount; without one, or with a block cut
    // short so that the text is not all there, the view is released and taken again, and
    // the text is read on a later tick. With readText false the view is kept or taken as
    // usual but no version is read (it waits for a later tick).
    Poll poll(int32_t& lastupdatecount, bool readText = true);
    void release();
    bool holdsView() const { return m_view != nullptr; }

private:
    bool readTextAt(size_t off, int32_t len, std::string& text) const;
    std::shared_ptr<BlockSource> m_source;
    std::unique_ptr<BlockHandle> m_handle;
    std::unique_ptr<MappedView> m_view;
};

// Writes one version of the text to "sessioninfo_<counter>.txt" in the logs folder;
// false with a reason when it cannot.
bool writeSessionInfoLog(const std::string& logsDir, int32_t counter, const std::string& raw,
                         std::string* error);

} // namespace pitwire::telemetry
