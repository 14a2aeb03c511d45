#pragma once
// Start, Stop and reset of the telemetry input, on the window's controls: the Start
// button, the "# Timelines" box, the results grid, the monitor timer, auto-reconnect.
// All of it runs on the main thread; the input thread reaches it only through
// requestReset(), which hands the reset to the main thread.
#include "telemetry/input_thread.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace pitwire::app {

class TfrmiRacing;

class InputControl : public QObject {
    Q_OBJECT
public:
    explicit InputControl(TfrmiRacing& window);
    ~InputControl() override;

    // Stops the input when it runs, starts it otherwise; sender is nullptr when called
    // by the program rather than the button.
    void connectToiRacing(QObject* sender);
    // Stops, then starts again 1.1 s later; in every case the monitor re-reads the text.
    void ResetConnection(QObject* sender);
    // From any thread: ResetConnection(nullptr) on the main thread once the caller returned.
    void requestReset();

    // The running input thread, or nullptr while the input is stopped.
    telemetry::TiRacingInputThread* InputThread() const { return m_thread.get(); }
    // A reset is waiting for its restart; nothing else starts the input meanwhile.
    bool resetPending() const { return m_resetPending; }
    // Stops the input for good (close): no question, no restart.
    void shutdown();

    // The Yes/No question of Stop; a test may answer it.
    std::function<bool(const QString& text)> confirm;

signals:
    void started();
    void stopped();

private:
    void start(QObject* sender);
    void stop(QObject* sender);

    TfrmiRacing& m_w;
    std::unique_ptr<telemetry::TiRacingInputThread> m_thread;
    bool m_resetPending = false;
};

} // namespace pitwire::app
