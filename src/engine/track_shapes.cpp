// The outlines' files and the import.
#include "engine/track_shapes.h"

#include "telemetry/ibt_file.h"
#include "util/atomic_file.h"
#include "util/korrin_utils.h"
#include "util/platform.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace pitwire::engine {

// With track 12, an empty safe name gives "track_12.json" and a safe name "Full Course" gives
// "track_12_Full_Course.json".
std::string TrackShapes::fileName(int32_t trackId, const std::string& config) {
    std::string safe = util::MakeSafeName(config);
    for (char& c : safe)
        if (c == ' ') c = '_';
    return "track_" + std::to_string(trackId) + (safe.empty() ? "" : "_" + safe) + ".json";
}

std::string shapeJson(const track::TrackShape& s) {
    nlohmann::json pts = nlohmann::json::array();
    // Coordinates are rounded to five decimals to keep the file short: 0.123456 becomes 12345.6,
    // then 12346, and is stored as 0.12346.
    for (const auto& p : s.points)
        pts.push_back(nlohmann::json::array({std::round(p[0] * 1e5) / 1e5, std::round(p[1] * 1e5) / 1e5}));
    const nlohmann::json j = {{"trackId", s.trackId}, {"config", s.config}, {"name", s.name}, {"points", std::move(pts)}};
    // Bytes that are not valid UTF-8 are replaced, where the default handler would make dump
    // throw.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<track::TrackShape> shapeOfJson(std::string_view text) {
    // With exceptions off, malformed text gives a discarded value, which the is_object check below
    // turns away.
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("points") || !j["points"].is_array()) return std::nullopt;
    track::TrackShape s;
    s.trackId = j.value("trackId", 0);
    s.config = j.value("config", "");
    s.name = j.value("name", "");
    for (const auto& p : j["points"]) {
        // One bad point rejects the whole outline, so a shape with a gap is never returned.
        if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) return std::nullopt;
        const double x = p[0].get<double>(), y = p[1].get<double>();
        if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return std::nullopt;
        s.points.push_back({x, y});
    }
    if (s.points.size() < 3 || s.points.size() > 100000) return std::nullopt;
    return s;
}

std::optional<track::TrackShape> TrackShapes::find(int32_t trackId, const std::string& config) const {
    if (trackId == 0) return std::nullopt;
    // Held across the file read too, so threads asking for the same track at once cause one read
    // and the others wait for its result.
    std::lock_guard<std::mutex> g(m_mutex);
    const auto key = std::make_pair(trackId, config);
    // The stored value may itself be empty: that track was looked up before and had no usable
    // file, so the disk is not tried again.
    if (const auto it = m_known.find(key); it != m_known.end()) return it->second;
    std::optional<track::TrackShape> s;
    if (const auto text = util::readWholeFile(util::pathToUtf8(util::pathFromUtf8(m_dir) / util::pathFromUtf8(fileName(trackId, config))))) {
        s = shapeOfJson(*text);
        // Different configurations can end up with the same file name, since spaces become
        // underscores; the identity inside the file decides whether it is the one asked for.
        if (s && (s->trackId != trackId || s->config != config)) s.reset();
    }
    m_known[key] = s;
    return s;
}

bool TrackShapes::import(std::string_view file, std::string& said) {
    if (file.size() > kMaxTrackFile) {
        said = "Track shape: the file is larger than " + std::to_string(kMaxTrackFile >> 20) + " MiB; nothing imported.";
        return false;
    }
    const telemetry::IbtContents c =
        telemetry::readIbt({reinterpret_cast<const uint8_t*>(file.data()), file.size()});
    if (!c.ok) {
        said = "Track shape: not imported, the file is not a disk telemetry file of a lap (" + c.why + ").";
        return false;
    }
    if (c.trackId == 0) {
        said = "Track shape: not imported, the file's session text names no track (TrackID).";
        return false;
    }
    std::vector<track::EarthPoint> points;
    points.reserve(c.samples.size());
    for (const telemetry::GeoSample& g : c.samples) points.push_back({g.lapFraction, g.latitude, g.longitude});
    std::string why;
    std::optional<track::TrackShape> s = track::outlineOf(points, &why);
    if (!s) {
        said = "Track shape: not imported, " + why + ".";
        return false;
    }
    // outlineOf is given positions only, so the identity is filled in here; find compares the id
    // and configuration when it reads the file back.
    s->trackId = c.trackId;
    s->config = c.trackConfig;
    s->name = c.trackName;
    const std::string name = fileName(c.trackId, c.trackConfig);
    const std::string path = util::pathToUtf8(util::pathFromUtf8(m_dir) / util::pathFromUtf8(name));
    // The file is written before the map changes, so after a failed write find still answers as it
    // did before the import.
    if (const auto failed = util::writeFileAtomically(path, shapeJson(*s))) {
        said = "Track shape: " + path + " cannot be written (" + *failed + ").";
        return false;
    }
    {
        std::lock_guard<std::mutex> g(m_mutex);
        // Replaces an earlier outline or a remembered miss; otherwise find would go on giving the
        // old answer. This copy keeps the unrounded points, while the file has them rounded.
        m_known[{c.trackId, c.trackConfig}] = s;
    }
    said = "Track shape of " + (c.trackName.empty() ? "track " + std::to_string(c.trackId) : c.trackName) +
           (c.trackConfig.empty() ? "" : " (" + c.trackConfig + ")") + " imported from " + std::to_string(c.samples.size()) +
           " samples, kept in " + name + ".";
    return true;
}

} // namespace pitwire::engine
