// Fuzz target: bytes as a disk telemetry file (.ibt), through its reader (header, catalogue,
// session text, samples) and the outline of the track made from what it gave.
#include "telemetry/ibt_file.h"
#include "track/track_shape.h"

using namespace pitwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const telemetry::IbtContents c = telemetry::readIbt({data, size});
    if (!c.ok) return 0;
    std::vector<track::EarthPoint> pts;
    for (const telemetry::GeoSample& s : c.samples) pts.push_back({s.lapFraction, s.latitude, s.longitude});
    std::string why;
    if (const auto shape = track::outlineOf(pts, &why)) (void)track::pointAt(*shape, 0.37);
    return 0;
}
