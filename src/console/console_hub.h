#pragma once
// The browser console's view of the engine: one observer for all its pages. It keeps what
// the pages show (the state, the controls, the debug lines, the results grid, the timing,
// the crossings and the laps of the session), sends a page the whole picture when it
// opens, then the changes at most ten times a second, each message encoded once for every
// page; and it turns the pages' messages into the engine's commands.
//
// Engine loop only (the observer's calls, the timer, the pages' messages all run there).
#include "broker/state_json.h"
#include "console/console_docs.h"
#include "console/access_policy.h"
#include "engine/front_end.h"

#include <boost/asio/steady_timer.hpp>

#include "util/asio.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pitwire::console {

using broker::Json;
using Message = std::shared_ptr<const std::string>;

// A page, as the hub sees it: where its messages go.
class Page {
public:
    virtual ~Page() = default;
    virtual void send(const Message& m) = 0;
    virtual Role role() const = 0;
};

// The sessions whose results are final, each with the addresses of its files
// (GET /api/results/sessions; "finals" in the results document).
Json finalsDoc(const std::vector<results::SessionMeta>& sessions);

class ConsoleHub final : public engine::EngineObserver {
public:
    explicit ConsoleHub(engine::FrontEnd& fe);
    ~ConsoleHub() override;

    // No more pushes, questions answered No (loop, or any thread once the loop has ended).
    // A push timer's handler that runs after it never touches the hub, so the hub may be
    // destroyed once this has returned.
    void stop();

    // Pages come and go (loop).
    void open(Page* page);
    void close(Page* page);
    size_t pages() const { return m_pages.size(); }
    // A message from a page (loop); what it asks that it may not do is refused to it.
    void received(Page* page, const std::string& text);

    // The JSON documents of the API.
    Json stateDoc();             // GET /api/state
    Json resultsDoc();           // GET /api/results: the classification now, with the final sessions
    std::optional<Json> carDoc(int32_t car); // GET /api/cars/N
    // Tells one page why what it sent was not carried out.
    void refuse(Page* page, const std::string& why);

    // Pushed at most this often, ms.
    static constexpr int kPushMs = 100;
    static constexpr size_t kCrossingsKept = 2000;
    static constexpr size_t kLapsKept = 2000;

    // engine::EngineObserver
    void attached(const engine::EngineSnapshot& now) override;
    void stateChanged(const engine::EngineState& s) override;
    void controlsChanged(const engine::ControlValues& v) override;
    void debugLine(const std::string& line) override;
    void gridChanged(const std::vector<engine::GridCell>& cells) override;
    bool wantsCrossings() const override { return true; }
    void crossings(const std::vector<engine::CrossingEvent>& events) override;
    void resumed(const std::vector<engine::CrossingEvent>& events) override;
    void raceEvent(const racelog::RaceEvent& event) override;
    // A new page is given this many of race control's newest events.
    static constexpr uint64_t kEventsKept = 2000;
    // A steward's note is kept to this many characters.
    static constexpr size_t kNoteChars = 500;
    // What a command did, or why it was refused: to every page.
    void notice(const std::string& text, bool refused) override;
    void closing() override;

    // The values the controls have now (for the server's own settings).
    const engine::ControlValues& controls() const { return m_controls; }
    // Runs when the controls changed (the server follows its own settings), and when the
    // engine closes (the server ends its connections, so the loop can end). Loop only, set
    // by the server before it adds the hub as an observer; run on the loop.
    std::function<void()> onControls, onClosing;

private:
    Json snapshotDoc(Role role);
    Json eventsDoc(); // the whole of race control's log
    void givePenalty(Page* page, const Json& msg);
    Json resultsNow(); // the classification, as the pages now have it
    std::string m_resultsSent;
    Json timingDoc(bool whole);
    void schedulePush();
    void push();
    void sendTo(Page* page, const Json& doc);
    void command(Page* page, const std::string& name);
    void set(Page* page, const std::string& id, const Json& value);

    engine::FrontEnd& m_fe;
    asio::steady_timer m_timer;
    bool m_pushArmed = false;
    std::shared_ptr<bool> m_stopped = std::make_shared<bool>(false); // shared with the timer's handler
    bool m_closed = false;
    std::vector<Page*> m_pages;

    engine::EngineState m_state;
    engine::ControlValues m_controls;
    std::deque<std::string> m_debug;
    std::vector<std::vector<std::string>> m_grid; // [row][col]
    std::deque<Json> m_crossings;                 // the log, newest last
    std::map<int32_t, std::vector<Json>> m_splits; // per car: the lines of its current lap
    std::map<int32_t, std::deque<Json>> m_laps;    // per car: [lap, position, gap, time] at each lap line
    // The sessions before, by session number: each car's lap chart as it ended.
    std::map<int32_t, std::map<int32_t, std::deque<Json>>> m_lapHistory;
    int32_t m_session = -1;                        // the session the crossings are of
    std::map<int32_t, std::string> m_carsSent;     // per car: its document as last pushed
    std::string m_sessionSent;

    // What changed since the last push.
    bool m_stateDirty = false, m_controlsDirty = false;
    std::vector<std::string> m_newDebug;
    std::vector<Json> m_newCells, m_newCrossings, m_newLaps, m_newEvents;

    // Questions asked of pages, by id; answered No when their page goes.
    struct Pending {
        Page* page;
        std::function<void(bool)> answer;
    };
    std::map<int, Pending> m_questions;
    int m_nextQuestion = 1;
};

} // namespace pitwire::console
