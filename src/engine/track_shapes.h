#pragma once
// The tracks' outlines Pitwire has been given (track/track_shape.h), one file a track in the
// "tracks" folder beside the settings file: "track_<TrackID>_<configuration>.json", the
// configuration made safe for a file name. Made by importing a disk telemetry file (.ibt)
// of a lap: from the console (an operator's upload) or with --import-track FILE.
//
// Threads: any; one mutex (a leaf) over the outlines read so far.
#include "track/track_shape.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pitwire::engine {

// The most of a file an import takes.
inline constexpr size_t kMaxTrackFile = 100u << 20;

class TrackShapes {
public:
    explicit TrackShapes(std::string dir) : m_dir(std::move(dir)) {}
    // The outline of a track, if one was imported (read from its file once).
    std::optional<track::TrackShape> find(int32_t trackId, const std::string& config) const;
    // A disk telemetry file's bytes: its track's outline made and kept. The line to say
    // (what was made, or why nothing was); whether it was kept.
    bool import(std::string_view file, std::string& said);
    static std::string fileName(int32_t trackId, const std::string& config);

private:
    const std::string m_dir;
    mutable std::mutex m_mutex;
    mutable std::map<std::pair<int32_t, std::string>, std::optional<track::TrackShape>> m_known;
};

// The outline as JSON ({"trackId","config","name","points":[[x,y],...]}), and back (none
// for a text that is not one).
std::string shapeJson(const track::TrackShape& s);
std::optional<track::TrackShape> shapeOfJson(std::string_view text);

} // namespace pitwire::engine
