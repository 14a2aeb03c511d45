// The front ends' commands: carried out on the loop, each answered (a notice, or a refusal
// with its reason), and what is accepted stored in the settings file.
#include "engine/engine.h"

#include "util/strings.h"

#include <iostream>
#include <utility>

namespace pitwire::engine {

const char* questionText(Question q) {
    switch (q) {
    case Question::DisableReconnect:
        return "Disconnected. Disable autoreconnect?";
    case Question::ResetData:
        return "WARNING: Send Reset Session to all clients? This will clear existing data from clients.";
    }
    return "";
}

// The front ends have grid sizes of their own, kGridCols and kGridRows. Changing one side without
// the other stops the build here.
static_assert(kGridCols == session::ResultsGrid::kCols && kGridRows == session::ResultsGrid::kRows,
              "the front ends' grid is the results grid");

// Built on the first call and kept for the program's life, so callers may hold on to the
// reference.
const std::vector<NamedCommand>& namedCommands() {
    static const std::vector<NamedCommand> table = {
        {"connect", Command::Kind::Connect, "btnConnect", "Start", "header"},
        {"resetConnection", Command::Kind::ResetConnection, "btnResetConnection", "Reset Connection", "settings"},
        {"sendRefresh", Command::Kind::SendRefresh, "btnRefresh", "Send Refresh", "settings"},
        {"resetData", Command::Kind::ResetData, "btnResetData", "Reset Data", "settings"},
        {"resetSections", Command::Kind::ResetSections, "btnResetTrack", "Reset Sections", "track"},
        {"resetRates", Command::Kind::ResetRates, "StatusBar", "Count the rates from now", "status"},
    };
    return table;
}

namespace {
// What a command is, as the debug memo names it.
const char* commandName(Command::Kind k) {
    switch (k) {
    case Command::Kind::Start: return "the start-up";
    case Command::Kind::Activate: return "the window's activation";
    case Command::Kind::Close: return "the close";
    case Command::Kind::Connect: return "Start/Stop";
    case Command::Kind::ResetConnection: return "Reset Connection";
    case Command::Kind::ResetSections: return "Reset Sections";
    case Command::Kind::SendRefresh: return "Send Refresh";
    case Command::Kind::ResetData: return "Reset Data";
    case Command::Kind::ResetRates: return "the rates' reset";
    case Command::Kind::SetSwitch: return "a switch";
    case Command::Kind::SetText: return "an edit";
    case Command::Kind::ShowGrid: return "the grid's display";
    case Command::Kind::ConsoleState: return "the console's state";
    case Command::Kind::StoreWindowState: return "the window's state";
    }
    return "a command";
}
} // namespace

// Nothing is carried out before this returns, since the work only joins the loop's queue, and a
// caller learns the outcome through its observer. An exception from the work ends in the handler
// below, where it is noted with the command's name instead of leaving the posted function.
void Engine::command(Command c, Asker asker) {
    post([this, c = std::move(c), asker = std::move(asker)]() mutable {
        // Taken before c is moved away, because the handler below still needs it to name the
        // command.
        const Command::Kind kind = c.kind;
        try {
            carryOut(std::move(c), std::move(asker));
        } catch (...) {
            m_faults.caughtCurrent(std::string("Engine: carrying out ") + commandName(kind), "it was not carried out");
        }
    });
}

void Engine::carryOut(Command c, Asker asker) {
    switch (c.kind) {
    case Command::Kind::Start: FormCreate(); break;
    case Command::Kind::Activate: FormActivate(); break;
    case Command::Kind::Close: FormClose(); break;
    case Command::Kind::Connect: connectToiRacing(Origin::User, std::move(asker)); break;
    case Command::Kind::ResetConnection:
        // The choice is made before the reset, while InputThread() still tells whether an input is
        // there to be stopped.
        notice(InputThread() ? "Reset Connection: the input stops and starts again in 1.1 s."
                             : "Reset Connection: the session text is read again.",
               false);
        ResetConnection();
        break;
    case Command::Kind::ResetSections: {
        updateTrackConfiguration();
        size_t lines;
        {
            // The lock covers only the count. The rebuild above is the variant for callers without
            // the lock, and the observers are told after it is released.
            std::lock_guard<std::mutex> g(m_model.lock);
            lines = m_model.track.TimeLines.size();
        }
        notice("Reset Sections: " + std::to_string(lines) + " timing lines rebuilt, the track records sent.", false);
        break;
    }
    case Command::Kind::SendRefresh: {
        int clients = 0;
        // A sum over the feeds' connections, so a program connected to two feeds counts as two
        // clients.
        for (const feeds::FeedRow& r : feeds::kFeeds) clients += m_board.listener(r.id).clientCount();
        notice("Send Refresh: the whole picture goes to the feeds' " + std::to_string(clients) +
                   (clients == 1 ? " client." : " clients."),
               false);
        sendRefresh(Origin::User);
        break;
    }
    case Command::Kind::ResetData: ResetData(std::move(asker)); break;
    case Command::Kind::ResetRates:
        StatusBarDblClick();
        notice("The sample and session-text rates count from now.", false);
        break;
    case Command::Kind::SetSwitch: setSwitch(c.sw, c.on); break;
    case Command::Kind::SetText: setText(c.edit, std::move(c.text), c.commit); break;
    case Command::Kind::ShowGrid: setGridWanted(c.on); break;
    case Command::Kind::ConsoleState:
        m_state.consoleState = std::move(c.text);
        publish(false);
        break;
    case Command::Kind::StoreWindowState: storeWindowState(c.entries); break;
    }
}


// ---- Controls

void Engine::setSwitch(Switch s, bool on) {
    // Stored as the operator set it, even where the engine shows it otherwise (a feed
    // whose port failed shows off).
    storeSwitch(s, on);
    // The test is against the value in use, not the stored one. If a feed's port failed, m_stored
    // says on and m_c says off: switching it off changes the file and ends here, while switching
    // it on again stores nothing new but goes on to try the listener once more.
    if (m_c.on(s) == on) return;
    m_c.on(s) = on;
    switch (s) {
    case Switch::Erp:
    case Switch::Rovur:
    case Switch::Telemetry:
        // The cast needs Erp, Rovur and Telemetry to have the same numbers in Switch as in Feed.
        // The listener's new state is read from m_c, which is why m_c is set before the switch
        // statement.
        m_board.apply(static_cast<Feed>(s), m_c);
        break;
    case Switch::ByRank:
        m_grid.clearRows();
        break;
    case Switch::Logging:
        // Without a running input there is nobody to tell, and the value simply stays in m_c.
        if (auto* t = InputThread()) t->setLogLive(on);
        break;
    case Switch::StandardRMonitor:
    case Switch::Utf8Text:
        applyFeedForm();
        break;
    case Switch::Broker:
        m_brokerSettings.enabled = on;
        attachBroker();
        // The whole picture for the broker's retained state.
        if (on) sendRefresh(Origin::Program);
        break;
    default:
        break;
    }
    const ControlRow& r = controlRow(s);
    // A row without a caption holds an empty string, never null, since the test reads its first
    // character; the key then stands in for it.
    notice(std::string(*r.caption ? r.caption : r.key) + (on ? " on." : " off."), false);
    publish(false);
}

// m_stored mirrors the settings file, so an equal value costs no write. It leaves m_c alone, which
// lets the two differ.
void Engine::storeSwitch(Switch s, bool on) {
    if (m_stored.on(s) == on) return;
    m_stored.on(s) = on;
    m_store.storeSwitch(s, on);
}

// Each edit changes m_c at once, but its effects wait for a commit. With "a" in use, typing "ab"
// uncommitted sets the flag; a later commit of "ab" finds the text already equal, yet the flag
// still makes it count as changed.
void Engine::setText(Text t, std::string value, bool commit) {
    // The timing lines cannot change while the input runs (the window greys the box).
    if (t == Text::TimeLines && !m_state.timeLinesEditable) {
        if (value != m_c.text(t))
            notice("\"# Timelines\" cannot change while the input runs: Stop the input first.", true);
        // m_c keeps its old text, but the box that sent the edit may show the refused one, so the
        // controls are published as changed.
        publish(true);
        return;
    }
    auto& uncommitted = m_uncommitted[static_cast<size_t>(t)];
    // Once set, the flag stays until a commit, even if the text returns to what it was.
    uncommitted = uncommitted || m_c.text(t) != value;
    m_c.text(t) = std::move(value);
    if (commit) {
        const bool changed = uncommitted;
        uncommitted = false;
        // Meaningful only for the three feed ports, whose numbers in Text must match those in
        // Feed. For any other edit the value must not be used, hence the ConsolePort test in the
        // notice below.
        const auto f = static_cast<Feed>(t);
        switch (t) {
        case Text::ErpPort:
        case Text::RovurPort:
        case Text::TelemetryPort:
            // A feed that listens moves to its new port.
            if (changed && m_c.on(feedSwitch(f))) m_board.apply(f, m_c);
            break;
        case Text::TimeLines:
        case Text::SFT:
        case Text::SFP:
        case Text::PitIn:
        case Text::PitOut:
        case Text::PILapDistPct:
        case Text::POLapDistPct:
            // The timing lines rebuilt and the track records sent again.
            if (changed) updateTrackConfiguration();
            break;
        case Text::Series:
        case Text::TrackLength:
        case Text::ConsolePort: // the console follows its own settings
        case Text::ConsoleBind:
        case Text::ViewerPasswordFile:
        case Text::OperatorPasswordFile:
        case Text::Count:
            break;
        }
        // Stored as accepted: a box the rebuild corrected holds its corrected text by now.
        if (m_stored.text(t) != m_c.text(t)) {
            // Compared with the file's text, not with the changed flag. With "a" stored, typing
            // "ab", then "a", then committing runs the effects again but writes nothing.
            m_stored.text(t) = m_c.text(t);
            m_store.storeText(t, m_c.text(t));
        }
        if (changed) {
            const ControlRow& r = controlRow(t);
            const std::string name = *r.caption ? r.caption : r.key;
            const bool port = r.form == TextForm::Port;
            // The text is read from m_c after the effects have run, so the operator sees the value
            // in force, including any correction by the rebuild.
            notice((port && t != Text::ConsolePort ? feeds::feedRow(f).name + std::string(" feed port") : name) + ": " +
                       util::printable(m_c.text(t)) + ".",
                   false);
        }
    }
    // Uncommitted typing is published too, so the published state follows the edit before its
    // effects do.
    publish(false);
}

// Open edits are only stored here: no listener moves and no timing line is rebuilt, so their
// effects wait for the next start.
void Engine::storeWindowState(const std::vector<util::IniFile::Entry>& entries) {
    // An edit the window still had open counts as it stands.
    for (int i = 0; i < kTextCount; ++i)
        if (m_uncommitted[static_cast<size_t>(i)]) m_stored.texts[static_cast<size_t>(i)] = m_c.texts[static_cast<size_t>(i)];
    // The track length box as the window shows it: the session's length, which the next
    // start shows until its session says it again.
    m_stored.text(Text::TrackLength) = m_c.text(Text::TrackLength);
    // A failed write comes back as text rather than as an exception, and goes to the error stream
    // while the close carries on.
    if (auto error = m_store.storeWindowState(entries, m_stored)) std::cerr << "Pitwire: " << *error << std::endl;
}

// The debug memo has only text, so a refusal is marked by a prefix there; observers get the bare
// text and the flag.
void Engine::notice(const std::string& text, bool refused) {
    debug(refused ? "Refused: " + text : text);
    m_observers.each([&](EngineObserver& o) { o.notice(text, refused); });
}


void Engine::connectToiRacing(Origin origin, Asker asker) { m_input->connectToiRacing(origin, std::move(asker)); }
void Engine::ResetConnection() { m_input->ResetConnection(); }
void Engine::sendRefresh(Origin origin) { m_feeds->sendRefresh(origin); }
void Engine::SendHeartBeat() {
    m_feeds->SendHeartBeat();
    // With the heartbeat, the broker's subscribers get the classification as it now stands.
    if (m_broker->active()) m_broker->results(results());
}

// Returns without waiting for the answer, and anything but yes leaves everything as it is. The
// work is posted, so it runs on the loop whichever thread the answer arrives on.
void Engine::ResetData(Asker asker) {
    ask(asker, Question::ResetData, [this](bool yes) {
        if (yes)
            post([this] {
                notice("Reset Data: every client told of a new session; the input starts again in 1.1 s.", false);
                m_feeds->sendNewSession();
            });
    });
}

void Engine::StatusBarDblClick() { m_monitor->resetRates(); }

} // namespace pitwire::engine
