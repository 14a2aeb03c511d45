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
    // What was sent before this reaches each client before anything sent after it, the lines
    // of a refresh (BulkScope) too: the records of a new session never come before the
    // picture of the old one. Any thread.
    virtual void endBulk() {}
};

// While one lives on a thread, the lines that thread sends are bulk (a refresh's): a client
// gets them in turns of their own, after the live lines (crossings, heartbeats, telemetry)
// queued for it, so a live line never waits behind a refresh. The live lines may so reach a
// client before bulk lines sent earlier; bulk lines keep their order among themselves.
class BulkScope {
public:
    BulkScope() { ++depth(); }
    ~BulkScope() { --depth(); }
    BulkScope(const BulkScope&) = delete;
    BulkScope& operator=(const BulkScope&) = delete;
    static bool active() { return depth() > 0; }

private:
    static int& depth() {
        static thread_local int d = 0;
        return d;
    }
};

} // namespace pitwire::feeds
