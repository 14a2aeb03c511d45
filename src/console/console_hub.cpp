/*
 * Stands between the engine and the open pages, keeping a copy of the engine's state, controls,
 * grid, debug lines and crossings. The engine's callbacks update that copy, queue what is new and
 * arm one timer; when it fires, push() sends the gathered changes to the pages as a single update.
 * A page that opens first gets a snapshot of everything and from then on the updates. What pages
 * send comes in through received(), which checks its form and the page's role before handing it to
 * the engine, and the engine's questions go back to the page whose command raised them. Everything
 * here runs on the engine's loop, so the shared members have no lock.
 */
#include "console/console_hub.h"

#include "util/strings.h"

#include <algorithm>
#include <cmath>

namespace pitwire::console {

namespace {
using engine::Command;
using engine::ControlRow;
} // namespace


ConsoleHub::ConsoleHub(engine::FrontEnd& fe) : m_fe(fe), m_timer(fe.loopContext()) {
    // The grid has its full size from the start, so a cell within the bounds can be written
    // without growing anything.
    m_grid.assign(engine::kGridRows, std::vector<std::string>(engine::kGridCols));
}

ConsoleHub::~ConsoleHub() = default;

// Takes over the engine's picture as it stands when the hub is attached. The call to onControls at
// the end gives the server its first settings, so that callback has to be set before the hub is
// added as an observer, as Core::start() does.
void ConsoleHub::attached(const engine::EngineSnapshot& now) {
    m_state = now.state;
    m_controls = now.controls;
    m_debug.assign(now.debugLines.begin(), now.debugLines.end());
    for (const auto& c : now.grid)
        if (c.row >= 0 && c.row < engine::kGridRows && c.col >= 0 && c.col < engine::kGridCols)
            m_grid[static_cast<size_t>(c.row)][static_cast<size_t>(c.col)] = c.text;
    if (onControls) onControls();
}

void ConsoleHub::stateChanged(const engine::EngineState& s) {
    // Only the latest state is kept: several changes between two pushes go out as one, with the
    // last values.
    m_state = s;
    m_stateDirty = true;
    schedulePush();
}

void ConsoleHub::controlsChanged(const engine::ControlValues& v) {
    m_controls = v;
    m_controlsDirty = true;
    schedulePush();
    // Called after m_controls is replaced, because the server's follow() reads the settings back
    // through controls().
    if (onControls) onControls();
}

void ConsoleHub::debugLine(const std::string& line) {
    m_debug.push_back(line);
    while (m_debug.size() > 500) m_debug.pop_front();
    // Lines are queued as news only while a page is open; a page that opens later finds them in
    // the snapshot, from m_debug.
    if (!m_pages.empty()) m_newDebug.push_back(line);
    schedulePush();
}

void ConsoleHub::gridChanged(const std::vector<engine::GridCell>& cells) {
    for (const auto& c : cells) {
        // A cell outside the grid is skipped, as the vectors below are indexed unchecked.
        if (c.row < 0 || c.row >= engine::kGridRows || c.col < 0 || c.col >= engine::kGridCols)
            continue;
        m_grid[static_cast<size_t>(c.row)][static_cast<size_t>(c.col)] = c.text;
        // The order is column, row, text, the same as in the snapshot's cells.
        if (!m_pages.empty()) m_newCells.push_back(Json::array({c.col, c.row, c.text}));
    }
    schedulePush();
}

void ConsoleHub::crossings(const std::vector<engine::CrossingEvent>& events) {
    for (const auto& e : events) {
        if (e.session != m_session) {
            // Another session: its lines, splits and lap chart begin anew; the last one's lap
            // chart goes to the history.
            if (m_session >= 0 && !m_laps.empty()) m_lapHistory[m_session] = std::move(m_laps);
            // The map may just have been moved from, which leaves its content unspecified; clear()
            // makes it surely empty.
            m_laps.clear();
            m_splits.clear();
            // Laps still waiting for a push belong to the session that ended, so they must not be
            // added to the new one's chart.
            m_newLaps.clear();
            m_session = e.session;
        }
        // A negative line index or lap time means there is none and goes out as null.
        Json doc = {{"car", e.car},
                    {"number", e.number},
                    {"line", e.label},
                    {"lineIndex", e.line >= 0 ? Json(e.line) : Json(nullptr)},
                    {"time", broker::jsonNumber(e.sessionTime)},
                    {"lapTime", e.lapSeconds >= 0 ? broker::jsonNumber(e.lapSeconds) : Json(nullptr)},
                    {"pitRoad", e.onPitRoad},
                    {"session", e.session}};
        // The lines of the current lap: a start/finish crossing begins a new one.
        auto& splits = m_splits[e.car];
        if (e.line == 0) splits.clear();
        splits.push_back({{"line", e.label}, {"time", broker::jsonNumber(e.sessionTime)}});
        // A start/finish crossing without a lap time still begins new splits but adds no lap to
        // the chart.
        if (e.line == 0 && e.lapSeconds >= 0) {
            // The lap chart and the gap plot: where the car stood as it completed the lap.
            Json lap = Json::array({e.laps, e.position,
                                    e.gapToLeader >= 0 ? broker::jsonNumber(e.gapToLeader) : Json(nullptr),
                                    broker::jsonNumber(e.sessionTime)});
            auto& laps = m_laps[e.car];
            // The limit holds for each car by itself, and the oldest laps go first.
            laps.push_back(lap);
            while (laps.size() > kLapsKept) laps.pop_front();
            if (!m_pages.empty()) m_newLaps.push_back({{"car", e.car}, {"lap", lap}});
        }
        // Copied here and moved into the queue afterwards; the other way round, the kept list
        // would get an emptied document.
        m_crossings.push_back(doc);
        while (m_crossings.size() > kCrossingsKept) m_crossings.pop_front();
        if (!m_pages.empty()) m_newCrossings.push_back(std::move(doc));
    }
    schedulePush();
}

void ConsoleHub::resumed(const std::vector<engine::CrossingEvent>& events) {
    // The session's views as they stood before the restart; the pages are given the whole
    // picture again rather than the history as news.
    crossings(events);
    // crossings() queued the history as news for the open pages. It is dropped because the
    // snapshots sent below already hold it, and a page would otherwise get it twice.
    m_newCrossings.clear();
    m_newLaps.clear();
    m_newEvents.clear();
    for (Page* page : m_pages) sendTo(page, snapshotDoc(page->role()));
}

void ConsoleHub::raceEvent(const racelog::RaceEvent& event) {
    // The page keeps the log by id; a later document of an id replaces the earlier one.
    if (!m_pages.empty()) m_newEvents.push_back(broker::eventDoc(event));
    schedulePush();
}

// Ends the hub's work. The flag is shared with the timer's handler, which can still run after the
// cancel and must then touch nothing of the hub; m_closed keeps new pushes from being armed.
void ConsoleHub::stop() {
    *m_stopped = true;
    m_closed = true;
    m_timer.cancel();
    // Each open question is answered No, so that the engine is not left holding a command without
    // an answer.
    for (auto& [id, q] : m_questions) q.answer(false);
    m_questions.clear();
}

void ConsoleHub::closing() {
    // The hub stops before the server closes its connections, so pages that leave during the close
    // send the engine no more grid commands.
    stop();
    if (onClosing) onClosing();
}

// ---- Pages

void ConsoleHub::open(Page* page) {
    // The engine fills the grid's texts only while someone shows them.
    if (m_pages.empty()) m_fe.command(engine::Command::showGrid(true));
    // The hub holds a bare pointer and does not own the page, so close() must be called before the
    // page is destroyed.
    m_pages.push_back(page);
    m_carsSent.clear(); // the new page gets every car; the others get them again once
    // A snapshot does not record the session it carried, so the next push brings the session to
    // all pages once more.
    m_sessionSent.clear();
    sendTo(page, snapshotDoc(page->role()));
    schedulePush();
}

void ConsoleHub::close(Page* page) {
    // Remembered before the erase, so that the grid is switched off only when the last page leaves
    // and not when close() comes with no page open.
    const bool had = !m_pages.empty();
    m_pages.erase(std::remove(m_pages.begin(), m_pages.end(), page), m_pages.end());
    if (had && m_pages.empty() && !m_closed) m_fe.command(engine::Command::showGrid(false));
    // Questions put to this page can no longer be answered by it, so they count as No. erase()
    // returns the next entry, which is why the loop steps forward only in the other branch.
    for (auto it = m_questions.begin(); it != m_questions.end();) {
        if (it->second.page == page) {
            it->second.answer(false);
            it = m_questions.erase(it);
        } else {
            ++it;
        }
    }
}

void ConsoleHub::sendTo(Page* page, const Json& doc) { page->send(std::make_shared<const std::string>(broker::dump(doc))); }

Json ConsoleHub::snapshotDoc(Role role) {
    Json grid = Json::array();
    // Empty cells are left out to keep the snapshot small, so a page has to take a cell it is not
    // given as blank.
    for (size_t r = 0; r < m_grid.size(); ++r)
        for (size_t c = 0; c < m_grid[r].size(); ++c)
            if (!m_grid[r][c].empty()) grid.push_back(Json::array({c, r, m_grid[r][c]}));
    Json laps = Json::object();
    // JSON object keys are texts, so the car's index is written out as one.
    for (const auto& [car, list] : m_laps) laps[std::to_string(car)] = Json(list);
    Json splits = Json::object();
    for (const auto& [car, list] : m_splits) splits[std::to_string(car)] = Json(list);
    return {{"type", "snapshot"},
            {"role", role == Role::Operator ? "operator" : "viewer"},
            {"schema", schemaJson()},
            {"commands", commandsJson()},
            {"controls", controlsJson(m_controls)},
            {"state", stateJson(m_state)},
            {"debug", Json(m_debug)},
            {"grid", {{"cols", engine::kGridCols}, {"rows", engine::kGridRows}, {"cells", grid}}},
            {"timing", timingDoc(true)},
            {"splits", splits},
            {"laps", laps},
            {"crossings", Json(m_crossings)},
            {"events", eventsDoc()},
            {"results", resultsNow()}};
}

Json finalsDoc(const std::vector<results::SessionMeta>& sessions) {
    static constexpr const char* kFiles[] = {"json", "csv", "html", "laps", "racecontrol"};
    Json list = Json::array();
    for (const results::SessionMeta& s : sessions) {
        // Session 3 gets the base "/api/results/3", and its files lie below it, such as
        // "/api/results/3/csv".
        const std::string base = "/api/results/" + std::to_string(s.number);
        Json files;
        for (const char* f : kFiles) files[f] = base + "/" + f;
        list.push_back({{"number", s.number}, {"id", s.id}, {"type", s.type}, {"name", s.name}, {"track", s.track},
                        {"results", base}, {"files", files}});
    }
    return list;
}

Json ConsoleHub::resultsDoc() {
    Json doc = broker::resultsDoc(m_fe.results());
    doc["finals"] = finalsDoc(m_fe.finalSessions());
    return doc;
}

Json ConsoleHub::resultsNow() {
    const std::string text = broker::dump(resultsDoc());
    m_resultsSent = text;
    return Json::parse(text);
}

Json ConsoleHub::eventsDoc() {
    // The newest kEventsKept that began (a page shows fewer; /api/events has them all).
    const std::vector<racelog::RaceEvent> all = m_fe.raceEvents(0, -1).events;
    // The highest id is searched for rather than taken from the last entry, so the log's order
    // does not matter.
    uint64_t newest = 0;
    for (const racelog::RaceEvent& e : all) newest = std::max(newest, e.id);
    Json events = Json::array();
    // The count is added to the id instead of subtracted from the newest, since the ids are
    // unsigned and a short log would wrap round. If 100 were kept and the newest were 250, ids 151
    // to 250 would pass; with a newest of 40, all would.
    for (const racelog::RaceEvent& e : all)
        if (e.id + kEventsKept > newest) events.push_back(broker::eventDoc(e));
    return events;
}

// Builds the timing either whole, for a snapshot, or as a difference for a push. The difference is
// measured against m_sessionSent and m_carsSent, the texts last pushed, and only a push writes new
// texts there.
Json ConsoleHub::timingDoc(bool whole) {
    const engine::TimingSnapshot t = m_fe.timing();
    Json doc = Json::object();
    const std::string session = broker::dump(broker::sessionDoc(t.session));
    if (whole || session != m_sessionSent) {
        doc["session"] = Json::parse(session);
        Json lines = Json::array();
        for (const auto& l : t.session.lines) lines.push_back({{"name", l.name}, {"fraction", broker::jsonNumber(l.fraction)}});
        doc["track"] = {{"lengthMiles", broker::jsonNumber(t.session.trackMiles)}, {"lines", std::move(lines)}};
        if (!whole) m_sessionSent = session;
    }
    doc["clock"] = broker::heartbeatDoc(t.session);
    // The whole car documents only where one changed, and in a push without the fields that
    // change at every sample (speed, revolutions and gear, which the page does not show, and
    // the place on the lap, which goes for every car in "live"): otherwise every car would
    // go at every push, 27 KB of a push's 28 KB with 64 cars.
    Json cars = Json::array(), live = Json::array(), gone = Json::array();
    // The cars of this sample, needed after the loop to find those that were pushed before and
    // have left.
    std::map<int32_t, bool> present;
    for (const model::CarView& c : t.cars) {
        const int32_t idx = c.car;
        present[idx] = true;
        Json car = carJson(c);
        if (!whole)
            for (const char* moving : {"lapFraction", "speed", "rpm", "gear"}) car.erase(moving);
        const std::string text = broker::dump(car);
        if (whole) {
            cars.push_back(std::move(car));
        } else if (m_carsSent[idx] != text) {
            // A car not pushed before has an empty text here, which no document's dump equals, so
            // its document is sent.
            m_carsSent[idx] = text;
            cars.push_back(std::move(car));
        }
        live.push_back(Json::array({idx, broker::jsonNumber(c.lapFraction), c.pitRoad}));
    }
    for (auto it = m_carsSent.begin(); it != m_carsSent.end();) {
        if (!present.count(it->first)) {
            if (!whole) gone.push_back(it->first);
            // Forgetting the text also means that a car which comes back is sent again, even if
            // nothing about it changed.
            it = m_carsSent.erase(it);
        } else {
            ++it;
        }
    }
    Json standings = Json::array();
    // Slot 0 of the scoreboard is passed over, so the first element of the standings is slot 1.
    for (size_t p = 1; p < t.scoreboard.size(); ++p) standings.push_back(t.scoreboard[p]);
    doc["standings"] = std::move(standings);
    // In a push, a missing "cars" means that no car's document changed; a snapshot has the key
    // even when there are no cars.
    if (whole || !cars.empty()) doc["cars"] = std::move(cars);
    if (!gone.empty()) doc["gone"] = std::move(gone);
    doc["live"] = std::move(live);
    return doc;
}

void ConsoleHub::schedulePush() {
    // One timer serves all changes: those that come while it runs join the push it will make.
    // Without pages nothing is armed, and open() starts the pushes again.
    if (m_pushArmed || m_closed || m_pages.empty()) return;
    m_pushArmed = true;
    m_timer.expires_after(std::chrono::milliseconds(kPushMs));
    // The flag is captured as a shared pointer of its own, so the handler can read it even after
    // the hub has been destroyed.
    m_timer.async_wait([this, stopped = m_stopped](const boost::system::error_code& ec) {
        if (*stopped) return; // the hub may be gone
        // Reset before push(), which ends by arming the next one; were it still set,
        // schedulePush() would return at once and the updates would stop.
        m_pushArmed = false;
        if (!ec) push();
    });
}

void ConsoleHub::push() {
    // The last page may leave while the timer runs. What was queued is then dropped, as the next
    // page starts from a snapshot, and returning without a new timer ends the chain of pushes.
    if (m_pages.empty()) {
        m_newDebug.clear();
        m_newCells.clear();
        m_newCrossings.clear();
        m_newLaps.clear();
        m_newEvents.clear();
        return;
    }
    Json doc = {{"type", "update"}};
    // Each part is added only when it has something new, so a page must take a missing key as
    // unchanged. The timing is the exception and goes with every push.
    if (m_stateDirty) doc["state"] = stateJson(m_state);
    if (m_controlsDirty) doc["controls"] = controlsJson(m_controls);
    if (!m_newDebug.empty()) doc["debug"] = m_newDebug;
    if (!m_newCells.empty()) doc["grid"] = m_newCells;
    if (!m_newCrossings.empty()) doc["crossings"] = m_newCrossings;
    if (!m_newLaps.empty()) doc["laps"] = m_newLaps;
    if (!m_newEvents.empty()) doc["events"] = m_newEvents;
    // The classification, when it changed since the pages last had it.
    if (const std::string results = broker::dump(resultsDoc()); results != m_resultsSent) {
        m_resultsSent = results;
        doc["results"] = Json::parse(results);
    }
    doc["timing"] = timingDoc(false);
    m_stateDirty = m_controlsDirty = false;
    m_newDebug.clear();
    m_newCells.clear();
    m_newCrossings.clear();
    m_newLaps.clear();
    m_newEvents.clear();
    // Encoded once, for every page.
    const Message m = std::make_shared<const std::string>(broker::dump(doc));
    // The pages share one immutable text, so a further page costs no further encoding.
    for (Page* p : m_pages) p->send(m);
    // While pages are open the timing moves on: the next push follows.
    schedulePush();
}

// ---- What pages ask

void ConsoleHub::refuse(Page* page, const std::string& why) { sendTo(page, {{"type", "refused"}, {"message", why}}); }

void ConsoleHub::received(Page* page, const std::string& text) {
    // With exceptions turned off, text that is not JSON gives a discarded value, which is not an
    // object and so is refused by the test below.
    const Json msg = Json::parse(text, nullptr, false);
    if (!msg.is_object() || !msg.contains("type") || !msg["type"].is_string()) {
        refuse(page, "Not a message of the console's.");
        return;
    }
    const std::string type = msg["type"];
    // Handled before the role is checked: a question exists only for the page whose command raised
    // it, and the page is compared below.
    if (type == "answer") {
        const auto it = msg.contains("id") && msg["id"].is_number_integer() ? m_questions.find(msg["id"].get<int>())
                                                                             : m_questions.end();
        // An answer to a question already settled, or put to another page, is ignored without a
        // refusal.
        if (it == m_questions.end() || it->second.page != page) return;
        // Taken out of the map before it is called, because the engine may ask its next question
        // from within the call and so change the map.
        auto answer = std::move(it->second.answer);
        m_questions.erase(it);
        // Only a literal true counts as Yes; a missing or differently typed value is No.
        answer(msg.contains("yes") && msg["yes"].is_boolean() && msg["yes"].get<bool>());
        return;
    }
    // Everything below this test changes something in the engine, so a new kind of request that
    // viewers must not make belongs after it.
    if (page->role() != Role::Operator) {
        refuse(page, "Only an operator may do that: this page was opened with the viewers' password.");
        return;
    }
    if (type == "command" && msg.contains("name") && msg["name"].is_string()) {
        command(page, msg["name"]);
    } else if (type == "set" && msg.contains("id") && msg["id"].is_string() && msg.contains("value")) {
        set(page, msg["id"], msg["value"]);
    } else if (type == "penalty") {
        givePenalty(page, msg);
    } else if (type == "withdrawPenalty" && msg.contains("id") && msg["id"].is_number_unsigned()) {
        if (!m_fe.withdrawPenalty(msg["id"].get<uint64_t>()))
            refuse(page, "There is no penalty " + std::to_string(msg["id"].get<uint64_t>()) + " to withdraw.");
    } else if (type == "annotate" && msg.contains("id") && msg["id"].is_number_unsigned()) {
        // A steward's note (a text) and reviewed mark (true or false) on an event of the log.
        std::optional<std::string> note;
        // A field that is absent stays without a value, which lets a page send the note or the
        // mark alone.
        std::optional<bool> reviewed;
        if (msg.contains("note")) {
            if (!msg["note"].is_string()) return refuse(page, "A note is a text.");
            note = util::printable(msg["note"].get<std::string>(), kNoteChars); // one line, UTF-8
        }
        if (msg.contains("reviewed")) {
            if (!msg["reviewed"].is_boolean()) return refuse(page, "Reviewed is true or false.");
            reviewed = msg["reviewed"].get<bool>();
        }
        if (!m_fe.annotateEvent(msg["id"].get<uint64_t>(), note, reviewed))
            refuse(page, "There is no event " + std::to_string(msg["id"].get<uint64_t>()) + " in race control's log.");
    } else {
        refuse(page, "Not a message of the console's.");
    }
}

// Checks only the form of the request; whether the penalty can be given is the engine's decision,
// and its reason goes back to the page.
void ConsoleHub::givePenalty(Page* page, const Json& msg) {
    // {"type":"penalty","car":N,"kind":"time"|"laps"|"positions"|"driveThrough"|"stopAndGo"|
    // "disqualify","seconds":S,"count":N,"reason":"...","steward":"..."}
    results::Penalty p;
    // A missing kind, or one that is not a text, becomes an empty one and is refused below with
    // the list of kinds.
    const std::string kind = msg.contains("kind") && msg["kind"].is_string() ? msg["kind"].get<std::string>() : "";
    bool known = false;
    for (results::PenaltyKind k : {results::PenaltyKind::Time, results::PenaltyKind::Laps, results::PenaltyKind::Positions,
                                   results::PenaltyKind::DriveThrough, results::PenaltyKind::StopAndGo,
                                   results::PenaltyKind::Disqualify})
        if (kind == results::penaltyName(k)) {
            p.kind = k;
            known = true;
        }
    if (!known) return refuse(page, "A penalty's kind is time, laps, positions, driveThrough, stopAndGo or disqualify.");
    if (!msg.contains("car") || !msg["car"].is_number_integer()) return refuse(page, "A penalty needs a car.");
    p.car = msg["car"].get<int32_t>();
    // These fields are optional: one that is missing or of the wrong type is passed over, and the
    // penalty keeps its initial value for it.
    if (msg.contains("seconds") && msg["seconds"].is_number()) p.seconds = msg["seconds"].get<double>();
    if (msg.contains("count") && msg["count"].is_number_integer()) p.count = msg["count"].get<int32_t>();
    if (msg.contains("reason") && msg["reason"].is_string()) p.reason = util::printable(msg["reason"].get<std::string>(), kNoteChars);
    if (msg.contains("steward") && msg["steward"].is_string()) p.steward = util::printable(msg["steward"].get<std::string>(), 80);
    std::string why;
    if (!m_fe.givePenalty(p, why)) refuse(page, why);
}

void ConsoleHub::command(Page* page, const std::string& name) {
    const auto& named = engine::namedCommands();
    const auto it = std::find_if(named.begin(), named.end(), [&](const engine::NamedCommand& n) { return n.name == name; });
    if (it == named.end()) {
        // The name comes from the page, so it is made printable before it is repeated in the
        // message.
        refuse(page, "There is no command \"" + util::printable(name) + "\".");
        return;
    }
    // A question goes to the page that asked; it answers, or No when it goes first. The
    // page is asked on the loop, where the engine asks (this hub's own thread).
    m_fe.command(Command::of(it->kind), [this, page](engine::Question q, std::function<void(bool)> answer) {
        // The engine may ask after the page has closed. The pointer is only compared with the open
        // pages, not followed, and a page that is gone counts as No.
        if (std::find(m_pages.begin(), m_pages.end(), page) == m_pages.end() || m_closed) {
            answer(false);
            return;
        }
        // The number keeps counting up, so a late answer to an earlier question does not match a
        // newer one.
        const int id = m_nextQuestion++;
        m_questions[id] = {page, std::move(answer)};
        sendTo(page, {{"type", "question"}, {"id", id}, {"text", engine::questionText(q)}});
    });
}

void ConsoleHub::set(Page* page, const std::string& id, const Json& value) {
    const ControlRow* row = nullptr;
    for (const ControlRow& r : engine::controlTable())
        if (controlId(r) == id) row = &r;
    // Timers and numbers are in the schema and among the controls for reading, but a page cannot
    // set them, and they get the same refusal as an unknown id.
    if (!row || row->kind == ControlRow::Kind::Timer || row->kind == ControlRow::Kind::Number) {
        refuse(page, "There is no control \"" + util::printable(id) + "\" to set.");
        return;
    }
    // The engine stores what it accepts, and says why where it refuses.
    if (row->kind == ControlRow::Kind::Switch) {
        // The type must match exactly: 1 or "true" is refused rather than converted.
        if (!value.is_boolean()) return refuse(page, id + " is a switch: true or false.");
        // m_controls is not touched here; it changes when the engine reports its new values
        // through controlsChanged().
        m_fe.command(Command::setSwitch(static_cast<engine::Switch>(row->index), value.get<bool>()));
    } else {
        if (!value.is_string()) return refuse(page, id + " is a text.");
        m_fe.command(Command::commitText(static_cast<engine::Text>(row->index), value.get<std::string>()));
    }
}

void ConsoleHub::notice(const std::string& text, bool refused) {
    // Sent at once to every open page, viewers included, without waiting for a push. A refusal
    // carries its words in "message", a notice in "text".
    const Message m = std::make_shared<const std::string>(
        broker::dump(refused ? Json{{"type", "refused"}, {"message", text}} : Json{{"type", "notice"}, {"text", text}}));
    for (Page* p : m_pages) p->send(m);
}

// ---- The API's documents

namespace {
Json stateFileDoc(const engine::StateFileInfo& f) {
    return {{"path", f.path}, {"bytes", f.bytes}, {"crossings", f.crossings},
            {"writes", f.writes}, {"writeSeconds", broker::jsonNumber(f.writeSeconds)}};
}
} // namespace

// Built anew for each request from the engine's present timing. The cars keep their speed,
// revolutions and gear here, which the pushes leave out.
Json ConsoleHub::stateDoc() {
    const engine::TimingSnapshot t = m_fe.timing();
    Json cars = Json::array();
    for (const model::CarView& c : t.cars) cars.push_back(carJson(c));
    Json standings = Json::array();
    for (size_t p = 1; p < t.scoreboard.size(); ++p) standings.push_back(t.scoreboard[p]);
    // The feeds are lifted to the top level and also stay inside "engine". The lookup on a
    // constant document needs the key to exist, so stateJson() must go on providing "feeds".
    const Json s = stateJson(m_state);
    return {{"session", broker::sessionDoc(t.session)},
            {"clock", broker::heartbeatDoc(t.session)},
            {"cars", std::move(cars)},
            {"standings", std::move(standings)},
            {"feeds", s["feeds"]},
            {"engine", s},
            {"stateFile", stateFileDoc(m_fe.stateFile())}};
}

// Gives nothing for a car missing from the present timing, even if laps of it are still kept from
// before.
std::optional<Json> ConsoleHub::carDoc(int32_t car) {
    const engine::TimingSnapshot t = m_fe.timing();
    for (const model::CarView& c : t.cars)
        if (c.car == car) {
            Json doc = carJson(c);
            // Looked up with find() because indexing would add an empty entry for the car, which
            // would then show up in the snapshots.
            const auto splits = m_splits.find(car);
            doc["splits"] = splits == m_splits.end() ? Json::array() : Json(splits->second);
            const auto laps = m_laps.find(car);
            doc["lapChart"] = laps == m_laps.end() ? Json::array() : Json(laps->second);
            // The sessions before, each its lap chart, by session number.
            doc["lapCharts"] = Json::object();
            for (const auto& [session, cars] : m_lapHistory)
                if (const auto it = cars.find(car); it != cars.end()) doc["lapCharts"][std::to_string(session)] = Json(it->second);
            // Who drove it, and each driver's stint, as the results count them.
            doc["drivers"] = Json::array();
            doc["stints"] = Json::array();
            const Json results = broker::resultsDoc(m_fe.results());
            // A car without a row in the results keeps the empty lists set above.
            for (const Json& r : results["rows"])
                if (r["car"] == car) {
                    doc["drivers"] = r["drivers"];
                    doc["stints"] = r["stints"];
                }
            return doc;
        }
    return std::nullopt;
}

} // namespace pitwire::console
