// Fuzz target: bytes as a telemetry block image, through the reader (header, catalogue,
// newest buffer), the variable bindings and two sample steps of eight cars with crossing
// detection, and the records those steps and the heartbeat send.
#include "feeds/senders.h"
#include "fuzz_common.h"
#include "telemetry/block_reader.h"
#include "telemetry/input_logs.h"
#include "telemetry/sample_bindings.h"
#include "telemetry/sample_step.h"
#include "track/timelines.h"

#include <cmath>

using namespace pitwire;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    telemetry::BlockReader r;
    r.setView({data, size});
    (void)r.status();
    r.LoadVarHeaders({}, [](int i, const telemetry::TvarHeader& h) { (void)telemetry::CatalogueLog::row(i, h); });
    (void)telemetry::headerRegionLength(r);
    telemetry::SampleBindings b;
    b.resolve(r);

    model::ScoringModel m;
    m.session.preamble = "R2.X";
    fuzz::NullSink sink;
    feeds::FeedSwitches on;
    util::ManualClock clock(util::encodeDate(2021, 6, 1) + 0.5);
    feeds::FeedSenders senders(m, on, {&sink, &sink, &sink}, clock);
    m.cars.resize(8);
    for (int i = 0; i < 8; ++i) {
        m.cars[static_cast<size_t>(i)].CarIDX = i;
        m.cars[static_cast<size_t>(i)].CarNumber = std::to_string(i);
    }
    telemetry::SampleStep step;
    const telemetry::CrossingHandler onCrossing = [&](int32_t car) { senders.sendLineCrossing(car); };
    const std::function<void()> onNewSession = [&] { senders.sendNewSessionRecords(); };
    for (int pass = 0; pass < 3; ++pass) {
        if (!r.CopyLatestBuffer().copied) break;
        // The track follows the block's own track length, as the session text would give it.
        if (pass == 0) track::rebuildTrack(m.track, m.session.TrackLength, track::TrackSettings{});
        step.run(r, b, m, clock, onCrossing, onNewSession);
        senders.sendHeartbeats(pass == 1);
        for (int i = 0; i < 8; ++i) {
            senders.sendTelemetry(i);
            senders.sendPosition(i);
        }
        // The next pass reads the same sample from an earlier position on the lap, so the
        // cars cross lines between the two.
        r.lastlivetick = 0;
        m.session.SessionTime -= 0.5;
        for (auto& c : m.cars) c.liveLapDistPct = static_cast<float>(std::fmod(std::fabs(c.liveLapDistPct) + 0.55, 1.0));
    }
    return 0;
}
