#pragma once
// The front-end interface: all a front end (the window, the headless program's console
// output, the browser console) may use of the engine. It gives the commands, the state
// the engine shows, and observers for any number of front ends at once.
//
// Threads (the contract is drawn in docs/ARCHITECTURE.md):
// - Every command may be given from any thread; it is carried out on the engine loop, in
//   the order the commands were given, and never waits for the loop.
// - state(), controls() and debugLines() may be read from any thread: they are copies as
//   last published.
// - The engine stores what it accepts in the settings file, when it accepts it; a front end
//   never writes the file itself. A change it refuses is said to every observer
//   (EngineObserver::notice) and not stored.
// - Observers are called on the engine loop (see engine_observer.h). addObserver and
//   removeObserver may be called from any thread; once removeObserver has returned the
//   observer is never called again (from the loop itself, even inside one of its own
//   calls; from another thread it waits for a call in progress).
#include "engine/control_values.h"
#include "engine/engine_observer.h"
#include "engine/engine_state.h"
#include "model/views.h"
#include "racelog/race_event.h"
#include "results/classification.h"
#include "track/track_shape.h"
#include "util/clock.h"
#include "util/ini_file.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace pitwire::engine {

// Where the program finds its block, settings and logs, and how it runs.
// The state file: what a restart in the middle of a session resumes from.
struct StateFileInfo {
    std::string path;          // the file being written; empty: none yet
    uint64_t bytes = 0;        // its size
    uint64_t crossings = 0;    // the session's crossings it holds the count of
    double writeSeconds = 0;   // the time its writer spent, seconds (its cost)
    uint64_t writes = 0;       // changes written (once a second at most)
};

struct EngineOptions {
    std::string programPath;  // the executable; the settings file and logs folder lie beside it
    std::string settingsPath; // default: programPath with the extension ".ini"
    std::string logsDir;      // default: "logfiles" beside the program
    std::string blockName;    // shared-memory name of the simulator's block
    std::string blockFile;    // a captured image instead of the live block
    bool autoStart = true;    // the first activation starts the input
    // Headless: nothing is drawn (no grid texts), and the input is kept running by itself,
    // since there is no Start button: after an idle stop it starts again.
    bool headless = false;
    int statusLineSeconds = 0; // a status line this often (0: none)
    int writerThreads = 0;     // feed writer threads (0: one per core it may use, at most 4)
    int portRetryMs = 5000;    // headless: a feed port in use is tried again this often
    bool manualTime = false;   // tests: the engine's timers keep a time that moves only by hand
    std::string
        brokerAddress; // "HOST[:PORT]": the broker output on, there (else the settings file's [Broker])
    std::string importTrack;  // a disk telemetry file (.ibt) whose track's shape is imported at start
};
// Fills the defaults that depend on the program's path.
EngineOptions withDefaults(EngineOptions o);

// What an operator can do. Each kind uses its own fields, and only those.
struct Command {
    enum class Kind {
        Start,            // start-up: the logs folder, the listeners, the timers (FormCreate)
        Activate,         // the window became active: starts a stopped input (FormActivate)
        Close,            // the close sequence (FormClose)
        Connect,          // the Start/Stop button (connectToiRacing)
        ResetConnection,  // Reset Connection
        ResetSections,    // Reset Sections: rebuild the timing lines (updateTrackConfiguration)
        SendRefresh,      // Send Refresh
        ResetData,        // Reset Data (asks first)
        ResetRates,       // the status bar's double-click: the rates count from now
        SetSwitch,        // a switch clicked: `sw`, `on`
        SetText,          // an edit changed: `edit`, `text`, `commit`
        ShowGrid,         // a front end shows the results grid from now (`on`), or no longer
        ConsoleState,     // the browser console says what it serves (or why not): `text`
        StoreWindowState, // the window closes: its placement and own keys, `entries`, stored
    };
    Kind kind;
    Switch sw = Switch::Erp;
    bool on = false; // SetSwitch: the switch's value; ShowGrid: shown or no longer
    Text edit = Text::ErpPort;
    std::string text;
    bool commit = false; // SetText: the editing is finished; its effects follow
    std::vector<util::IniFile::Entry> entries;

    static Command of(Kind k) {
        Command c{};
        c.kind = k;
        return c;
    }
    static Command setSwitch(Switch s, bool on) {
        Command c = of(Kind::SetSwitch);
        c.sw = s;
        c.on = on;
        return c;
    }
    // An edit's text as it is typed.
    static Command setText(Text t, std::string v) {
        Command c = of(Kind::SetText);
        c.edit = t;
        c.text = std::move(v);
        return c;
    }
    // An edit finished: its value, with its effects (a port listened on, the lines rebuilt).
    static Command commitText(Text t, std::string v) {
        Command c = setText(t, std::move(v));
        c.commit = true;
        return c;
    }
    static Command showGrid(bool on) {
        Command c = of(Kind::ShowGrid);
        c.on = on;
        return c;
    }
    static Command consoleState(std::string what) {
        Command c = of(Kind::ConsoleState);
        c.text = std::move(what);
        return c;
    }
};

// The commands a page gives by name, with the window's name for the button that gives them
// and where it stands: the console takes its list from here, and its page from the console.
struct NamedCommand {
    const char* name;    // "sendRefresh"
    Command::Kind kind;
    const char* button;  // the window's name for it ("btnRefresh")
    const char* caption; // "Send Refresh"
    const char* place;   // "header", "settings", "track" or "status" (a double-click)
};
const std::vector<NamedCommand>& namedCommands();

// The results grid's size, as every front end draws it.
inline constexpr int kGridCols = 25;
inline constexpr int kGridRows = 64;

// The timing of the moment, for views beyond the window's (live timing, a track map): the
// session with its classes and timing lines, each car that has an entry (in car-index
// order), and the standings.
struct TimingSnapshot {
    model::SessionView session;
    std::vector<model::CarView> cars;
    std::vector<int32_t> scoreboard; // [p] = car at position p; [0] unused
};

// A page of race control's log: the log's count of changes now, and the events asked for.
struct RaceLogPage {
    uint64_t version = 0;
    std::vector<racelog::RaceEvent> events;
};

class FrontEnd {
public:
    virtual ~FrontEnd() = default;

    // ---- Commands (any thread; on the loop in call order). A question the command
    // raises goes to `asker` (none: the answer is No).
    virtual void command(Command c, Asker asker = {}) = 0;

    // ---- What the engine shows (any thread)
    virtual EngineState state() const = 0;
    virtual ControlValues controls() const = 0;
    virtual std::vector<std::string> debugLines() const = 0;
    virtual const EngineOptions& options() const = 0;
    // A line for the debug memo, time-stamped now.
    virtual void debug(const std::string& message) = 0;
    // A copy of the model's timing now (takes the model lock; not from an observer call
    // that holds it, which none does).
    virtual TimingSnapshot timing() const = 0;
    // Race control's log: the events changed after `since` (0: all), oldest change first;
    // car >= 0: that car's only (any thread).
    virtual RaceLogPage raceEvents(uint64_t /*since*/, int32_t /*car*/) const { return {}; }
    // The session's classification now (takes the model lock; any thread, not from an
    // observer call).
    virtual results::Classification results() const { return {}; }
    // Race control's penalties of the session now (any thread): given (its id, or why it is
    // refused in `why`), withdrawn (false: no such penalty, or withdrawn before), all.
    virtual std::optional<results::Penalty> givePenalty(const results::Penalty& /*p*/, std::string& why) {
        why = "Penalties are not given here.";
        return std::nullopt;
    }
    virtual bool withdrawPenalty(uint64_t /*id*/) { return false; }
    virtual std::vector<results::Penalty> penalties() const { return {}; }
    // The sessions whose results are final (oldest first), one's classification, and one of
    // its results files by key ("json", "csv", "html", "laps", "racecontrol"): its text, with
    // its file name and media type (any thread).
    virtual std::vector<results::SessionMeta> finalSessions() const { return {}; }
    virtual std::optional<results::Classification> finalResults(int32_t /*sessionNumber*/) const { return std::nullopt; }
    struct ResultsFile {
        std::string name, mediaType, text;
    };
    virtual std::optional<ResultsFile> resultsFile(int32_t /*sessionNumber*/, const std::string& /*key*/) const {
        return std::nullopt;
    }
    // A steward's note and reviewed mark on an event (any thread); false: no such event.
    // The outline of the track in the session, when one was imported; an import of a disk
    // telemetry file's bytes (any thread): whether it was kept, and the line that says what
    // came of it (also to the debug memo).
    virtual std::optional<track::TrackShape> trackShape() const { return std::nullopt; }
    virtual bool importTrackShape(std::string_view /*file*/, std::string& said) {
        said = "This program imports no track shapes.";
        return false;
    }
    // The file the session's state is kept in, for a restart to resume from.
    virtual StateFileInfo stateFile() const { return {}; }
    // The first level of the broker output's topics (the spectator page reads under it).
    virtual std::string brokerTopicPrefix() const { return "pitwire"; }
    virtual bool annotateEvent(uint64_t /*id*/, const std::optional<std::string>& /*note*/,
                               const std::optional<bool>& /*reviewed*/) {
        return false;
    }
    // The engine loop itself, for a front end whose own work runs there (the browser
    // console's server); its handlers run on the loop, like the observers' calls.
    virtual boost::asio::io_context& loopContext() = 0;
    // Whether the caller may act as the loop now: it is the loop's thread, or nobody runs
    // the loop (before it starts, after it ended).
    virtual bool onLoop() const = 0;

    // ---- Observers (any thread). An observer added hears attached() first, on the loop.
    virtual void addObserver(EngineObserver* observer) = 0;
    virtual void removeObserver(EngineObserver* observer) = 0;

    // ---- The loop, for the program that runs the engine
    // Runs the loop on a thread of its own, or on the calling thread until stopLoop().
    virtual void startLoop() = 0;
    virtual void runLoop() = 0;
    // Ends the loop once what was posted before has run (any thread); with a loop thread,
    // waits for it (not from the loop).
    virtual void stopLoop() = 0;
};

// The engine behind a front end, with the scoring model of its own. `controls` are the
// values the front end starts with (its loaded controls, or readControlValues).
std::unique_ptr<FrontEnd> makeEngine(const EngineOptions& options, const ControlValues& controls,
                                     const util::Clock& clock = util::systemClock());

} // namespace pitwire::engine
