#pragma once
// The periodic feed work of the window: the heartbeat with its supervision of the input
// thread, the full refresh (every 30 s, on "Send Refresh" and on every client connection),
// the new-session records with their restart, and "Reset Data". Main thread only, except
// newSession(), which the input thread raises inside its sample step.
#include <QObject>
#include <QString>

#include <functional>

namespace pitwire::app {

class TfrmiRacing;

class FeedControl : public QObject {
    Q_OBJECT
public:
    explicit FeedControl(TfrmiRacing& window);

    void SendHeartBeat();
    // The greeting and the whole state to every client of every feed that is on. It lets
    // the window handle its events between records (with the model lock released), so a
    // connection in the middle runs its own refresh and a Stop may empty the car table.
    void sendRefresh(QObject* sender);
    // The new-session records; the input restarts as "Reset Connection" does, on the main
    // thread once the caller has returned. lockHeld: the caller holds the model lock.
    void sendNewSession(bool lockHeld);
    void ResetData();

    // The Yes/No question of "Reset Data"; a test may answer it.
    std::function<bool(const QString& text)> confirm;
    // Pause between the records of a refresh, ms.
    int refreshPauseMs = 1;
    // Where the last refresh spent its time, ms: in all, handling the window's events
    // between records (socket writes among them), and pausing.
    struct RefreshTimes {
        double total = 0, events = 0, pauses = 0;
    } lastRefresh;

private:
    // Lets the window handle pending events (no model lock held), then pauses.
    void yieldToWindow(bool pause);
    TfrmiRacing& m_w;
};

} // namespace pitwire::app
