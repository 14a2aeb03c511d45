#pragma once
// Start, Stop and reset of the telemetry input: the Start button's effect, the "# Timelines"
// box, the results grid, the monitor timer, auto-reconnect and the restart 1.1 s after a
// reset. Engine loop only; the input thread reaches it only through requestReset(), which
// posts the reset to the loop.
#include "engine/control_values.h"
#include "engine/engine_observer.h"
#include "engine/engine_state.h"
#include "feeds/senders.h"
#include "telemetry/input_thread.h"

#include "engine/loop_time.h"

#include <chrono>
#include <functional>
#include <memory>

namespace pitwire::engine {

// Who asked: the operator (a button) or the program itself.
enum class Origin { Program, User };

class InputControl {
public:
    // What the input's control needs of the engine.
    class Host {
    public:
        virtual ~Host() = default;
        // Where the new input thread reads, logs and reports.
        virtual telemetry::InputThreadEnv inputEnv() = 0;
        virtual int32_t refreshInterval() const = 0;
        virtual ControlValues& controlValues() = 0;
        virtual EngineState& loopState() = 0;
        virtual feeds::FeedSenders& senders() = 0;
        // Before the thread starts: the timing lines rebuilt, the grid's rows emptied.
        virtual void inputStarting() = 0;
        // After it started: the monitor runs (every 100 ms) and counts from now.
        virtual void inputStarted() = 0;
        // After it stopped: the monitor stops and lets its view of the block go.
        virtual void inputStopped() = 0;
        // The monitor reads the session text again at its next tick.
        virtual void rereadText() = 0;
        // A car crossed a line and its records went out (input thread, model lock held).
        virtual void crossed(int32_t car, double lapSeconds) = 0;
        // A sample step ended (input thread, model lock held).
        virtual void sampled() = 0;
        virtual void post(std::function<void()> f) = 0;
        virtual void publish(bool controlsChanged) = 0;
        // A question to `asker` (none: answered No).
        virtual void ask(const Asker& asker, Question q, std::function<void(bool yes)> answer) = 0;
        virtual bool closed() const = 0;
        virtual void debug(const std::string& line) = 0;
        // A switch's value kept in the settings file (the operator's answer to a question).
        virtual void storeSwitch(Switch s, bool on) = 0;
    };

    InputControl(Host& host, LoopTime& time);
    ~InputControl();

    // Stops the input when it runs, starts it otherwise; a question raised goes to asker.
    void connectToiRacing(Origin origin, Asker asker = {});
    // Stops, then starts again 1.1 s later; in every case the monitor re-reads the text.
    void ResetConnection();
    // From any thread: ResetConnection() on the loop once the caller has returned.
    void requestReset();

    // The running input thread, or nullptr while the input is stopped.
    telemetry::TiRacingInputThread* InputThread() const { return m_thread.get(); }
    // What the input thread runs for a car that crossed a line (model lock held): its
    // records to the feeds, then the engine told. Also for benchmarks of the sample step.
    telemetry::TNewLineCrossing crossingHandler();
    // A reset is waiting for its restart; nothing else starts the input meanwhile.
    bool resetPending() const { return m_resetPending; }
    // The operator stopped the input and has not started it since: a program without a
    // window then starts it by itself only with Reconnect on, as the window does.
    bool operatorStopped() const { return m_operatorStopped; }
    // Stops the input for good (close): no question, no restart.
    void shutdown();

    // Counted on every start and stop, in the loop's time (loop only; tests follow the
    // restart with them).
    int starts = 0, stops = 0;
    LoopTime::Clock::time_point lastStart{}, lastStop{};

private:
    void start(Origin origin);
    void stop(Origin origin, Asker asker);

    Host& m_host;
    std::unique_ptr<telemetry::TiRacingInputThread> m_thread;
    LoopTime& m_time;
    LoopTime::Alarm m_restart;
    bool m_resetPending = false;
    bool m_operatorStopped = false;
};

} // namespace pitwire::engine
