#pragma once
// The broker output's settings, in the settings file's section [Broker]. The password is
// never stored there: it is read from the file that PasswordFile names.
#include "util/ini_file.h"

#include <string>
#include <vector>

namespace pitwire::broker {

struct BrokerSettings {
    bool enabled = false;
    std::string host = "localhost";
    int port = 1883;
    std::string topicPrefix = "pitwire";
    std::string clientId;      // empty: "pitwire-" and a random number of this run's
    std::string user;          // empty: no login
    std::string passwordFile;  // a file whose first line is the password
    std::string caFile;        // a CA certificate file: the connection uses TLS
    int answerSeconds = 10;    // a connect not answered within this long is said (not stored)
};

inline constexpr const char* kBrokerSection = "Broker";

// A value that cannot be used keeps its default, with a line for the debug memo in *notes.
BrokerSettings readBrokerSettings(const util::IniFile& file, std::vector<std::string>* notes = nullptr);
// "HOST:PORT" or "HOST" (port 1883): enables the output there; false when not usable.
bool applyBrokerAddress(BrokerSettings& s, const std::string& address);

} // namespace pitwire::broker
