/*
 * Owns the input thread and keeps the window's controls in step with it. The button, the heartbeat
 * and the refresh all come in through connectToiRacing, which stops a running thread or starts a
 * new one. A reset is a stop followed by a delayed start, with m_resetPending set in between so
 * that the automatic reconnects hold off.
 */
#include "app/input_control.h"

#include "app/main_window.h"
#include "util/korrin_utils.h"

#include <QMessageBox>
#include <QTimer>

namespace pitwire::app {

InputControl::InputControl(TfrmiRacing& window) : QObject(&window), m_w(window) {
    confirm = [this](const QString& text) {
        return QMessageBox::question(&m_w, "Pitwire", text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
               QMessageBox::Yes;
    };
}

InputControl::~InputControl() { shutdown(); }

void InputControl::shutdown() { m_thread.reset(); }

void InputControl::connectToiRacing(QObject* sender) {
    if (m_thread)
        stop(sender);
    else
        start(sender);
}

void InputControl::start(QObject* sender) {
    m_w.edtTimeLines->setEnabled(false);
    m_w.updateTrackConfiguration(sender);
    util::SetProcessPriority(util::kRealtimePriorityClass);
    m_w.clearResultRows();
    telemetry::InputThreadEnv env;
    env.model = &m_w.scoringModel();
    // The environment is filled completely before it is moved into the new thread object, which
    // uses it from then on.
    env.source = m_w.makeBlockSource();
    env.logsDir = m_w.options().logsDir;
    env.clock = &m_w.clock();
    env.debug = [w = &m_w](const std::string& line) { w->debug(line); };
    m_thread = std::make_unique<telemetry::TiRacingInputThread>(false, m_w.refreshinterval, m_w.ckLogging->isChecked(),
                                                                std::move(env));
    m_w.lastupdatecount = -1;
    m_w.btnConnect->setText("Abort");
    m_w.tmrSessionInfo->setInterval(100);
    m_w.tmrSessionInfo->start();
    m_w.SampleStartTime = m_w.clock().now();
    m_w.yamlsamples = 0;
    m_thread->setOnLineCrossing([w = &m_w](int32_t car) { w->sendLineCrossing(car); });
    m_thread->setOnNewSession([w = &m_w] { w->sendNewSession(); });
    emit started();
}

void InputControl::stop(QObject* sender) {
    const bool reconnect = m_w.ckReconnect->isChecked();
    // Cleared for the length of the stop, so that a heartbeat arriving while the question below is
    // open does not reconnect.
    m_w.ckReconnect->setChecked(false);
    auto t = std::move(m_thread); // the reference is cleared first
    t.reset();                     // terminate and wait for the clean-up
    m_w.tmrSessionInfo->stop();
    m_w.btnConnect->setText("Start");
    m_w.releaseMonitorView();
    util::SetProcessPriority(util::kNormalPriorityClass);
    m_w.edtTimeLines->setEnabled(true);
    emit stopped();
    // A stop by the program puts the box back as it was; after the button, only a Yes leaves
    // auto-reconnect off.
    if (reconnect) {
        if (!sender)
            m_w.ckReconnect->setChecked(true);
        else if (!confirm("Disconnected. Disable autoreconnect?"))
            m_w.ckReconnect->setChecked(true);
    }
}

void InputControl::ResetConnection(QObject*) {
    if (m_thread) {
        m_w.debug("Manual resetting iRacing Input Thread.");
        stop(nullptr);
        // The restart waits 1.1 s without blocking the window: the feeds and timers go on.
        m_resetPending = true;
        // The timer is bound to this object, so it does not fire once the object is destroyed. The
        // input may have been started by hand meanwhile, hence the check for a thread.
        QTimer::singleShot(1100, this, [this] {
            m_resetPending = false;
            if (!m_thread) start(nullptr);
            m_w.lastupdatecount = 0;
        });
        return;
    }
    // While a restart is pending, the timer above sets the count itself, after start() has put it
    // at -1.
    if (!m_resetPending) m_w.lastupdatecount = 0;
}

void InputControl::requestReset() {
    QMetaObject::invokeMethod(this, [this] { ResetConnection(nullptr); }, Qt::QueuedConnection);
}

} // namespace pitwire::app
