#pragma once
// What the senders send through: one listener's BroadcastLine. The feed switches are
// mirrored here as atomics, so the crossing handler on the input thread can read them.
#include <atomic>
#include <string_view>

namespace pitwire::feeds {

class LineSink {
public:
    virtual ~LineSink() = default;
    // One record line to every connected client; callable from any thread, never blocks.
    virtual void BroadcastLine(std::string_view text) = 0;
    // A record that has two forms: `seed` for the clients of the seed's form, `standard`
    // for those of the standard RMonitor form (an empty text sends them nothing).
    virtual void BroadcastForms(std::string_view seed, std::string_view /*standard*/) { BroadcastLine(seed); }
    // Whether anybody receives what is sent now; records built only for the clients
    // (telemetry records) are skipped while nobody does. Any thread.
    virtual bool hasClients() const { return true; }
};

// The feed switches: ckeRP, ckeRMON, ckTelemetry.
struct FeedSwitches {
    std::atomic<bool> erp{true};
    std::atomic<bool> rovur{true};
    std::atomic<bool> telemetry{true};
};

} // namespace pitwire::feeds
