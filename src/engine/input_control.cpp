#include "engine/input_control.h"

#include "util/korrin_utils.h"

namespace pitwire::engine {

InputControl::InputControl(Host& host, LoopTime& time) : m_host(host), m_time(time), m_restart(time) {}

InputControl::~InputControl() { shutdown(); }

// Makes none of stop()'s calls to the host. A second call finds nothing left to do, so the
// destructor can follow an earlier close.
void InputControl::shutdown() {
    m_restart.cancel();
    m_resetPending = false;
    m_thread.reset();
}

void InputControl::connectToiRacing(Origin origin, Asker asker) {
    if (m_thread)
        stop(origin, std::move(asker));
    else
        start(origin);
}

telemetry::TNewLineCrossing InputControl::crossingHandler() {
    feeds::FeedSenders* senders = &m_host.senders();
    Host* host = &m_host;
    // The records go out first; what sendLineCrossing() returns is the lap time passed on. Host
    // and senders are held by plain pointer and must outlive the handler.
    return [senders, host](int32_t car) { host->crossed(car, senders->sendLineCrossing(car)); };
}

void InputControl::start(Origin origin) {
    if (origin == Origin::User) m_operatorStopped = false;
    EngineState& st = m_host.loopState();
    st.timeLinesEditable = false;
    m_host.inputStarting();
    util::SetProcessPriority(util::kRealtimePriorityClass);
    m_thread = std::make_unique<telemetry::TiRacingInputThread>(
        false, m_host.refreshInterval(), m_host.controlValues().on(Switch::Logging), m_host.inputEnv());
    st.btnConnect = "Abort";
    m_host.inputStarted();
    feeds::FeedSenders* senders = &m_host.senders();
    m_thread->setOnLineCrossing(crossingHandler());
    Host* host = &m_host;
    m_thread->setOnSampled([host] { host->sampled(); });
    m_thread->setOnNewSession([this, senders] {
        // Raised on the input thread inside its sample step: the records go now, the restart
        // they ask for is carried out on the loop once the step is over.
        senders->sendNewSessionRecords();
        requestReset();
    });
    ++starts;
    lastStart = m_time.now();
    m_host.publish(false);
}

void InputControl::stop(Origin origin, Asker asker) {
    ControlValues& c = m_host.controlValues();
    const bool reconnect = c.on(Switch::Reconnect);
    c.on(Switch::Reconnect) = false;
    auto t = std::move(m_thread); // the reference is cleared first
    t.reset();                     // terminate and wait for the clean-up
    m_host.inputStopped();
    EngineState& st = m_host.loopState();
    st.btnConnect = "Start";
    util::SetProcessPriority(util::kNormalPriorityClass);
    st.timeLinesEditable = true;
    ++stops;
    lastStop = m_time.now();
    if (origin == Origin::User) m_operatorStopped = true;
    if (reconnect && origin == Origin::Program) c.on(Switch::Reconnect) = true;
    m_host.publish(reconnect);
    if (reconnect && origin == Origin::User) {
        // While the question is open the switch stays cleared: nothing starts the input by
        // itself. No sets it again; Yes leaves it cleared, and stored so.
        Host* h = &m_host;
        m_host.ask(asker, Question::DisableReconnect, [h](bool yes) {
            h->post([h, yes] {
                if (yes) {
                    h->storeSwitch(Switch::Reconnect, false);
                    return;
                }
                h->controlValues().on(Switch::Reconnect) = true;
                h->publish(true);
            });
        });
    }
}

void InputControl::ResetConnection() {
    if (m_thread) {
        m_host.debug("Manual resetting iRacing Input Thread.");
        stop(Origin::Program, {});
        // The restart waits 1.1 s without blocking the loop: the feeds and timers go on.
        m_resetPending = true;
        m_restart.after(std::chrono::milliseconds(1100), [this] {
            if (!m_resetPending) return;
            m_resetPending = false;
            if (!m_thread && !m_host.closed()) start(Origin::Program);
            m_host.rereadText();
        });
        return;
    }
    if (!m_resetPending) m_host.rereadText();
}

void InputControl::requestReset() {
    // Posted, because stop() waits for the input thread and so cannot run on it.
    m_host.post([this] { ResetConnection(); });
}

} // namespace pitwire::engine
