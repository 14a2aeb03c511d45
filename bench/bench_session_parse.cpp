// The parse of a 64-driver session text with results for three sessions, into the model
// with the feeds off, as the program takes it: the text as the block holds it (Windows-1252)
// converted, then read. Floor: one pass that only splits the text at LF and finds each
// line's first colon.
#include "ratio_report.h"

#include "session/session_extract.h"
#include "util/cp1252.h"
#include "world.h"

#include <cstring>

using namespace pitwire;

namespace {
const std::string& text() {
    static const std::string t = [] {
        sim::SimConfig cfg;
        cfg.cars = 64;
        cfg.trackMiles = 0.5;
        sim::World w(cfg);
        for (int i = 0; i < 60 * 120; ++i) w.step(); // every car has completed laps
        return w.sessionInfoText();
    }();
    return t;
}
} // namespace

static void BM_SplitLinesFloor(benchmark::State& state) {
    const std::string& t = text();
    for (auto _ : state) {
        size_t colons = 0, pos = 0;
        while (pos < t.size()) {
            const char* nl = static_cast<const char*>(std::memchr(t.data() + pos, '\n', t.size() - pos));
            const size_t end = nl ? static_cast<size_t>(nl - t.data()) : t.size();
            const void* c = std::memchr(t.data() + pos, ':', end - pos);
            colons += c != nullptr;
            pos = end + 1;
        }
        benchmark::DoNotOptimize(colons);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
    state.counters["text_bytes"] = static_cast<double>(t.size());
}
BENCHMARK(BM_SplitLinesFloor);

static void BM_ParseSessionInfo(benchmark::State& state) {
    const std::string& t = text();
    const std::string raw = util::utf8ToCp1252(t);
    model::ScoringModel m;
    m.session.SessionNumber = 2;
    session::ExtractHooks hooks; // feeds off
    session::SessionExtractor x(m, hooks);
    for (auto _ : state) {
        x.parse(util::cp1252ToUtf8(raw), "Series");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
    state.counters["cars"] = static_cast<double>(m.cars.size());
    // The stand-in's 64 cars and its pace car: a parse that read nothing would be quick.
    if (m.cars.size() < 65 || m.session.TrackName.empty()) state.SkipWithError("the parse did not read the session's cars and track");
}
BENCHMARK(BM_ParseSessionInfo);

int main(int argc, char** argv) {
    return bench::runWithRatios(argc, argv, {{"BM_ParseSessionInfo", "BM_SplitLinesFloor", 6.0}});
}
