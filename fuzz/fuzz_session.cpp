// Fuzz target: bytes as a session-information text (Windows-1252, as the block holds it),
// through the reader and the extraction into the model with its competitor, position and
// class records, the track rebuild from the text's lines as Track tab settings, the grid
// texts, the panel and status texts and the session records.
#include "feeds/senders.h"
#include "fuzz_common.h"
#include "session/results_grid.h"
#include "session/session_extract.h"
#include "session/status_monitor.h"
#include "track/timelines.h"
#include "util/cp1252.h"

using namespace pitwire;

namespace {
struct Hooks final : session::ExtractHooks {
    feeds::FeedSenders* senders = nullptr;
    model::ScoringModel* model = nullptr;
    void sendPosition(int32_t c) override { senders->sendPosition(c); }
    void sendCompetitor(int32_t c) override { senders->sendCompetitor(c); }
    void sendClasses() override { senders->sendClasses(); }
    void updateTrackConfiguration() override {
        track::rebuildTrack(model->track, model->session.TrackLength, track::TrackSettings{});
        senders->sendTrack();
    }
};

std::string lineOf(std::string_view text, int n) {
    size_t pos = 0;
    for (int i = 0; i < n && pos != std::string_view::npos; ++i) {
        pos = text.find('\n', pos);
        if (pos != std::string_view::npos) ++pos;
    }
    if (pos == std::string_view::npos || pos >= text.size()) return {};
    const size_t e = text.find('\n', pos);
    return std::string(text.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text = util::cp1252ToUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
    model::ScoringModel m;
    m.session.SessionNumber = 2;
    m.session.SessionNumberKnown = true;
    fuzz::NullSink sink;
    feeds::FeedSwitches on;
    util::ManualClock clock(util::encodeDate(2021, 6, 1) + 0.5);
    feeds::FeedSenders senders(m, on, {&sink, &sink, &sink}, clock);
    Hooks hooks;
    hooks.senders = &senders;
    hooks.model = &m;
    session::SessionExtractor x(m, hooks, clock);
    x.parse(text, lineOf(text, 0));
    x.parse(text, ""); // a second version of the same text: the change rules
    // The first lines as the Track tab's settings.
    track::TrackSettings ts;
    ts.timeLines = lineOf(text, 1);
    ts.sft = lineOf(text, 2);
    ts.pitIn = lineOf(text, 3);
    ts.piLapDistPct = lineOf(text, 4);
    ts.poLapDistPct = lineOf(text, 5);
    track::rebuildTrack(m.track, m.session.TrackLength, ts);
    session::ResultsGrid grid;
    std::vector<session::ResultsGrid::Cell> changed;
    grid.refresh(m, true, true, changed);
    grid.refresh(m, false, false, changed);
    (void)session::panelTexts(m.session);
    (void)session::decodeStateAndFlags(m.session.SessionState, m.session.SessionFlag, m.session.TrackStatus);
    senders.SendGreeting();
    senders.sendRun();
    senders.sendTrack();
    senders.sendHeartbeats(false);
    senders.sendNewSessionRecords();
    return 0;
}
