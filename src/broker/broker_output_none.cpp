// The broker output of a build without an MQTT client library (the Windows build here):
// it publishes nothing and says so once when it is switched on.
#include "broker/broker_output.h"

namespace pitwire::broker {

// Keeps the one thing that outlives construction: whether the settings asked for output, which
// stateText() later reads.
struct BrokerOutput::Impl {
    bool enabled = false;
};

bool BrokerOutput::available() { return false; }

// The settings and the callback are not kept, so the notice can be given only here, once per
// object. The callback is tested first because calling an empty std::function throws.
BrokerOutput::BrokerOutput(BrokerSettings settings, std::function<void(const std::string&)> debug)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->enabled = settings.enabled;
    if (settings.enabled && debug) debug("Broker: this build has no MQTT client; the broker output is off.");
}
// Defaulted here, where Impl is a complete type, since std::unique_ptr needs that to delete it.
BrokerOutput::~BrokerOutput() = default;
// Tells an output that was asked for but cannot run from one that was never switched on;
// connected() and active() are false in both cases.
std::string BrokerOutput::stateText() const { return m_impl->enabled ? "off (no MQTT client in this build)" : "off"; }
bool BrokerOutput::connected() const { return false; }
void BrokerOutput::setUtf8(bool) {}
BrokerOutput::Stats BrokerOutput::stats() const { return {}; }
bool BrokerOutput::active() const { return false; }
// From here on the calls drop their arguments and keep no state, so they may come in any order and
// number.
void BrokerOutput::line(feeds::FeedId, std::string_view) {}
void BrokerOutput::crossing(int32_t, const model::TCarInfo&, const model::TSessionInfo&, double) {}
void BrokerOutput::raceEvent(const racelog::RaceEvent&) {}
void BrokerOutput::results(const results::Classification&) {}
void BrokerOutput::competitor(int32_t, const model::TCarInfo&) {}
void BrokerOutput::position(int32_t, const model::TCarInfo&, int32_t) {}
void BrokerOutput::session(const model::ScoringModel&) {}
void BrokerOutput::heartbeat(const model::TSessionInfo&) {}
void BrokerOutput::keepCars(const std::vector<int32_t>&) {}
void BrokerOutput::clearState() {}
void BrokerOutput::live(const std::string&, double, const std::vector<LiveCar>&) {}
void BrokerOutput::trackShape(const std::string&) {}

} // namespace pitwire::broker
