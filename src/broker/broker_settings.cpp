#include "broker/broker_settings.h"

#include <charconv>

namespace pitwire::broker {

BrokerSettings readBrokerSettings(const util::IniFile& f) {
    BrokerSettings s;
    s.enabled = f.readBool(kBrokerSection, "Enabled", s.enabled);
    s.host = f.readString(kBrokerSection, "Host", s.host);
    const int32_t port = f.readInteger(kBrokerSection, "Port", s.port);
    if (port > 0 && port <= 65535) s.port = port;
    s.topicPrefix = f.readString(kBrokerSection, "TopicPrefix", s.topicPrefix);
    while (!s.topicPrefix.empty() && s.topicPrefix.back() == '/') s.topicPrefix.pop_back();
    if (s.topicPrefix.empty()) s.topicPrefix = "pitwire";
    s.clientId = f.readString(kBrokerSection, "ClientId", s.clientId);
    s.user = f.readString(kBrokerSection, "User", s.user);
    s.passwordFile = f.readString(kBrokerSection, "PasswordFile", s.passwordFile);
    s.caFile = f.readString(kBrokerSection, "CAFile", s.caFile);
    return s;
}

bool applyBrokerAddress(BrokerSettings& s, const std::string& address) {
    const size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon);
    int port = 1883;
    if (colon != std::string::npos) {
        const std::string p = address.substr(colon + 1);
        const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
        if (ec != std::errc() || end != p.data() + p.size() || port <= 0 || port > 65535) return false;
    }
    if (host.empty()) return false;
    s.enabled = true;
    s.host = host;
    s.port = port;
    return true;
}

} // namespace pitwire::broker
