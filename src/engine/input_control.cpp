#include "engine/input_control.h"

#include "engine/engine.h"
#include "util/korrin_utils.h"

namespace pitwire::engine {

InputControl::InputControl(Engine& engine) : m_e(engine), m_restart(engine.loop()) {}

InputControl::~InputControl() { shutdown(); }

void InputControl::shutdown() {
    m_restart.cancel();
    m_resetPending = false;
    m_thread.reset();
}

void InputControl::connectToiRacing(Origin origin) {
    if (m_thread)
        stop(origin);
    else
        start();
}

void InputControl::start() {
    EngineState& st = m_e.mutableState();
    st.timeLinesEditable = false;
    m_e.updateTrackConfiguration();
    util::SetProcessPriority(util::kRealtimePriorityClass);
    m_e.clearResultRows();
    telemetry::InputThreadEnv env;
    env.model = &m_e.scoringModel();
    env.source = m_e.makeBlockSource();
    env.logsDir = m_e.options().logsDir;
    env.clock = &m_e.clock();
    env.debug = [e = &m_e](const std::string& line) { e->debug(line); };
    m_thread = std::make_unique<telemetry::TiRacingInputThread>(false, m_e.refreshinterval,
                                                                m_e.controls().on(Switch::Logging), std::move(env));
    m_e.lastupdatecount = -1;
    st.btnConnect = "Abort";
    m_e.timer(Timer::SessionInfo).setInterval(100);
    m_e.timer(Timer::SessionInfo).start();
    m_e.SampleStartTime = m_e.clock().now();
    m_e.yamlsamples = 0;
    m_thread->setOnLineCrossing([e = &m_e](int32_t car) { e->senders().sendLineCrossing(car); });
    m_thread->setOnNewSession([this] {
        // Raised on the input thread inside its sample step: the records go now, the restart
        // they ask for is carried out on the loop once the step is over.
        m_e.senders().sendNewSessionRecords();
        requestReset();
    });
    ++starts;
    lastStart = std::chrono::steady_clock::now();
    m_e.publish();
}

void InputControl::stop(Origin origin) {
    ControlValues& c = m_e.mutableControls();
    const bool reconnect = c.on(Switch::Reconnect);
    c.on(Switch::Reconnect) = false;
    auto t = std::move(m_thread); // the reference is cleared first
    t.reset();                     // terminate and wait for the clean-up
    m_e.timer(Timer::SessionInfo).stop();
    EngineState& st = m_e.mutableState();
    st.btnConnect = "Start";
    m_e.releaseMonitorView();
    util::SetProcessPriority(util::kNormalPriorityClass);
    st.timeLinesEditable = true;
    ++stops;
    lastStop = std::chrono::steady_clock::now();
    if (reconnect && origin == Origin::Program) c.on(Switch::Reconnect) = true;
    m_e.publish(reconnect);
    if (reconnect && origin == Origin::User) {
        m_e.observer().ask(Question::DisableReconnect, [e = &m_e](bool yes) {
            if (!yes)
                e->post([e] {
                    e->mutableControls().on(Switch::Reconnect) = true;
                    e->publish(true);
                });
        });
    }
}

void InputControl::ResetConnection() {
    if (m_thread) {
        m_e.debug("Manual resetting iRacing Input Thread.");
        stop(Origin::Program);
        // The restart waits 1.1 s without blocking the loop: the feeds and timers go on.
        m_resetPending = true;
        m_restart.expires_after(std::chrono::milliseconds(1100));
        m_restart.async_wait([this](const asio::error_code& ec) {
            if (ec || !m_resetPending) return;
            m_resetPending = false;
            if (!m_thread && !m_e.closed()) start();
            m_e.lastupdatecount = 0;
        });
        return;
    }
    if (!m_resetPending) m_e.lastupdatecount = 0;
}

void InputControl::requestReset() {
    m_e.post([this] { ResetConnection(); });
}

} // namespace pitwire::engine
