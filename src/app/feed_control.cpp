/*
 * Drives the client feeds from the window's side: a heartbeat that also watches the input thread,
 * a paced resend of the whole state, and the records that announce a new session. Records go out
 * through the window's senders with the model lock held, and this code lets go of the lock before
 * it handles window events or starts or stops the input. Both automatic reconnects stand back
 * while a reset is pending, which leaves that restart to InputControl's timer.
 */
#include "app/feed_control.h"

#include "app/input_control.h"
#include "app/main_window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QThread>

namespace pitwire::app {

FeedControl::FeedControl(TfrmiRacing& window) : QObject(&window), m_w(window) {
    confirm = [this](const QString& text) {
        // No is the default button and only Yes counts as consent, so dismissing the dialog
        // changes nothing.
        return QMessageBox::question(&m_w, "Pitwire", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
}

void FeedControl::SendHeartBeat() {
    model::ScoringModel& m = m_w.scoringModel();
    model::Tirsdk_SessionState state;
    {
        // The state is copied out so that the lock is free again before connectToiRacing, which
        // may wait for the input thread to end.
        std::lock_guard<std::mutex> g(m.lock);
        m_w.senders().sendHeartbeats(m_w.ckOverRideTOD->isChecked());
        state = m.session.SessionState;
    }
    m_w.ckeRP->setText(QString("eRP (%1)").arg(m_w.eRPServer->clientCount()));
    m_w.ckTelemetry->setText(QString("eRP+ (%1)").arg(m_w.TelemetryServer->clientCount()));
    m_w.ckeRMON->setText(QString("rOVUR (%1)").arg(m_w.rOVURServer->clientCount()));

    // Supervision of the input thread.
    QLabel* panel = m_w.statusPanel[2];
    telemetry::TiRacingInputThread* t = m_w.InputThread();
    // Each heartbeat adds one to idlecount. Counting from 0 with nothing setting it back, the
    // sixth heartbeat makes it 6 and the seventh closes the input.
    if (t && t->idlecount > 5) {
        panel->setText("iRacing Input Thread Closing. Input Idle.");
        m_w.debug("Input Idle. Closing iRacing Input Thread.");
        // With a thread running this call stops it. The null sender means no question is asked and
        // auto-reconnect stays as it was, so a later heartbeat may start the input again.
        m_w.connectToiRacing(nullptr);
    } else if (t) {
        const int32_t idle = ++t->idlecount;
        if (t->IsConnected) {
            m_w.btnConnect->setText("Stop");
            if (idle <= 1) {
                panel->setText("iRacing Input Thread Running. Connected.");
            } else {
                m_w.debug("Increment Idlecount: " + std::to_string(idle) + ". Samples:" + std::to_string(t->livesamples) +
                          " Missed:" + std::to_string(t->livemissed) + " Skipped:" + std::to_string(t->liveskipped) +
                          " LastTick: " + std::to_string(t->lastlivetick));
                panel->setText(QString("iRacing Input Thread Running. Connected. Idle %1 s.").arg(idle));
            }
        } else {
            m_w.btnConnect->setText("Waiting");
            panel->setText("iRacing Input Thread Running. Not connected.");
        }
    } else if (m_w.ckReconnect->isChecked() && state != model::irsdk_StateInvalid && !m_w.input().resetPending()) {
        m_w.debug("Heartbeat Auto Reconnect. Starting iRacing Input Thread.");
        m_w.connectToiRacing(nullptr);
        // Must follow the call above, because starting the input sets this button to "Abort".
        m_w.btnConnect->setText("Reconnecting"); // shown for this tick
    } else {
        panel->setText("iRacing Input Thread Closed. Please connect.");
        m_w.btnConnect->setText("Start");
    }
}

void FeedControl::yieldToWindow(bool pause) {
    QElapsedTimer t;
    t.start();
    // A handler run here may take the model lock, and a std::mutex cannot be locked twice by one
    // thread, so the caller must have released it.
    QCoreApplication::processEvents();
    lastRefresh.events += static_cast<double>(t.nsecsElapsed()) / 1e6;
    if (pause && refreshPauseMs > 0) {
        t.restart();
        QThread::msleep(static_cast<unsigned long>(refreshPauseMs));
        lastRefresh.pauses += static_cast<double>(t.nsecsElapsed()) / 1e6;
    }
}

void FeedControl::sendRefresh(QObject* sender) {
    QElapsedTimer total;
    total.start();
    lastRefresh = {};
    // Its destructor records the total on every way out, including the early return when no
    // session is present.
    struct Done {
        FeedControl& f;
        QElapsedTimer& t;
        ~Done() { f.lastRefresh.total = static_cast<double>(t.nsecsElapsed()) / 1e6; }
    } done{*this, total};
    model::ScoringModel& m = m_w.scoringModel();
    bool invalid;
    {
        std::lock_guard<std::mutex> g(m.lock);
        invalid = m.session.SessionState == model::irsdk_StateInvalid;
    }
    if (!m_w.InputThread() && m_w.ckReconnect->isChecked() && invalid && !m_w.input().resetPending()) {
        m_w.debug("Refresh auto reconnect. Starting iRacing Input Thread.");
        m_w.connectToiRacing(sender);
    }
    if (m_w.mnuAutoSizeGrid->isChecked()) m_w.mnuAutoSizeGridClick();
    {
        std::lock_guard<std::mutex> g(m.lock);
        if (!model::sessionPresent(m.session)) return;
        m_w.senders().SendGreeting();
        m_w.senders().sendRun();
    }
    yieldToWindow(false);
    {
        std::lock_guard<std::mutex> g(m.lock);
        m_w.senders().sendTrack();
    }
    yieldToWindow(false);
    // The car table and the standings are read again after every pause: a Stop or another
    // refresh may have changed them in between.
    for (size_t i = 0;; ++i) {
        {
            std::lock_guard<std::mutex> g(m.lock);
            if (i >= m.cars.size()) break;
            // A slot whose CarIDX differs from its own index is passed over, and without a pause,
            // since continue skips the yield below.
            if (m.cars[i].CarIDX != static_cast<int32_t>(i)) continue;
            m_w.senders().sendCompetitor(static_cast<int32_t>(i));
        }
        yieldToWindow(true);
    }
    // The scoreboard is indexed by position, so it is read from 1. An entry goes out only when the
    // car agrees: scoreboard[3] = 7 is sent only if cars[7].Position is 3.
    for (size_t p = 1;; ++p) {
        {
            std::lock_guard<std::mutex> g(m.lock);
            if (p >= m.scoreboard.size()) break;
            const int32_t c = m.scoreboard[p];
            if (c < 0 || static_cast<size_t>(c) >= m.cars.size() ||
                m.cars[static_cast<size_t>(c)].Position != static_cast<int32_t>(p))
                continue;
            m_w.senders().sendPosition(c);
        }
        yieldToWindow(true);
    }
}

void FeedControl::sendNewSession(bool lockHeld) {
    // A caller holding the lock may be the input thread itself, and a direct reset would make it
    // wait for its own end; the reset is therefore queued for the main thread.
    if (lockHeld) {
        m_w.senders().sendNewSessionRecords();
        m_w.input().requestReset();
        return;
    }
    {
        std::lock_guard<std::mutex> g(m_w.scoringModel().lock);
        m_w.senders().sendNewSessionRecords();
    }
    m_w.ResetConnection(nullptr);
}

void FeedControl::ResetData() {
    if (confirm("WARNING: Send Reset Session to all clients? This will clear existing data from clients."))
        sendNewSession(false);
}

} // namespace pitwire::app
