#pragma once
// What the senders send through: one listener's BroadcastLine.
#include <string_view>

namespace pitwire::feeds {

class LineSink {
public:
    virtual ~LineSink() = default;
    // One record line to every connected client; callable from any thread, never blocks.
    virtual void BroadcastLine(std::string_view text) = 0;
    // A record that has two forms: `default` for the clients of the default form, `standard`
    // for those of the standard RMonitor form (an empty text sends them nothing).
    virtual void BroadcastForms(std::string_view dflt, std::string_view /*standard*/) { BroadcastLine(dflt); }
    // Whether anybody receives what is sent now; records built only for the clients
    // (telemetry records) are skipped while nobody does. Any thread.
    virtual bool hasClients() const { return true; }
};

} // namespace pitwire::feeds
