#pragma once
// Start, Stop and reset of the telemetry input: the Start button's effect, the "# Timelines"
// box, the results grid, the monitor timer, auto-reconnect and the restart 1.1 s after a
// reset. Loop thread only; the input thread reaches it only through requestReset(), which
// posts the reset to the loop.
#include "engine/engine_observer.h"
#include "telemetry/input_thread.h"

#include <asio/steady_timer.hpp>

#include <memory>

namespace pitwire::engine {

class Engine;
enum class Origin;

class InputControl {
public:
    explicit InputControl(Engine& engine);
    ~InputControl();

    // Stops the input when it runs, starts it otherwise.
    void connectToiRacing(Origin origin);
    // Stops, then starts again 1.1 s later; in every case the monitor re-reads the text.
    void ResetConnection();
    // From any thread: ResetConnection() on the loop once the caller has returned.
    void requestReset();

    // The running input thread, or nullptr while the input is stopped.
    telemetry::TiRacingInputThread* InputThread() const { return m_thread.get(); }
    // A reset is waiting for its restart; nothing else starts the input meanwhile.
    bool resetPending() const { return m_resetPending; }
    // Stops the input for good (close): no question, no restart.
    void shutdown();

    // Counted on every start and stop (tests time the restart with them).
    int starts = 0, stops = 0;
    std::chrono::steady_clock::time_point lastStart{}, lastStop{};

private:
    void start();
    void stop(Origin origin);

    Engine& m_e;
    std::unique_ptr<telemetry::TiRacingInputThread> m_thread;
    asio::steady_timer m_restart;
    bool m_resetPending = false;
};

} // namespace pitwire::engine
