/*
 * Fills a BrokerSettings in two ways: value by value from the settings file, or from one address
 * string that also switches the output on. The two treat bad input differently. The file reader
 * keeps the default already held in the struct and may add a note, while the address parser
 * returns false and leaves the struct as it was.
 */
#include "broker/broker_settings.h"

#include "util/strings.h"

#include <charconv>

namespace pitwire::broker {

BrokerSettings readBrokerSettings(const util::IniFile& f, std::vector<std::string>* notes) {
    BrokerSettings s;
    s.enabled = f.readBool(kBrokerSection, "Enabled", s.enabled);
    s.host = f.readString(kBrokerSection, "Host", s.host);
    // The fallback 0 lies outside the port range, so it marks a port that could not be used. The
    // raw read below then keeps a missing entry from being reported as a bad one.
    const int32_t port = f.readInteger(kBrokerSection, "Port", 0);
    if (port > 0 && port <= 65535)
        s.port = port;
    else if (f.readRaw(kBrokerSection, "Port") && notes)
        notes->push_back("Settings: [Broker] Port=" + util::printable(f.readString(kBrokerSection, "Port", "")) +
                         " is not a port from 1 to 65535; " + std::to_string(s.port) + " is used.");
    // Trailing slashes are cut, so "race/pit//" becomes "race/pit". A value of "/" alone ends up
    // empty and takes the default on the next line.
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
    // HOST, HOST:PORT, an IPv6 address alone, or [IPv6]:PORT.
    std::string host = address, portText;
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find(']');
        if (close == std::string::npos) return false;
        host = address.substr(1, close - 1);
        const std::string rest = address.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            portText = rest.substr(1);
            if (portText.empty()) return false;
        }
    } else if (const size_t colon = address.find(':'); colon != std::string::npos && address.find(':', colon + 1) == std::string::npos) {
        // Reached with exactly one colon. "::1" has more, so it stays whole as the host and gets
        // the default port.
        host = address.substr(0, colon);
        portText = address.substr(colon + 1);
        if (portText.empty()) return false;
    }
    int port = 1883;
    if (!portText.empty()) {
        // The end pointer must reach the end of the text, or "1883x" would pass as 1883.
        const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
        if (ec != std::errc() || end != portText.data() + portText.size() || port <= 0 || port > 65535) return false;
    }
    if (host.empty()) return false;
    // The struct is first written here, after the last check, so a refused address changes
    // nothing.
    s.enabled = true;
    s.host = host;
    s.port = port;
    return true;
}

} // namespace pitwire::broker
