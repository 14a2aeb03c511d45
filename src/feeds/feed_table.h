#pragma once
// The three feeds, one row each: everything the program says about a feed (its name in
// debug and status lines, its banner, its switch and port edit with the port's default,
// the switch's captions, its broker topic) is read from here. A feed is one row; the
// engine, the window, the console and the broker output take what they need from it.
//
// The switch and port keys are the settings keys the window stores, and the names and
// banners are what clients and operators have always seen: they stay as they are.
#include <array>
#include <atomic>
#include <string>

namespace pitwire::feeds {

// In the order the listeners open; the engine's feed switches and port edits come first
// in their tables, in this order.
enum class FeedId { Erp, Rovur, Telemetry };
constexpr int kFeedCount = 3;

struct FeedRow {
    FeedId id;
    const char* name;         // "eRP": debug lines ("eRP feed off: ...")
    const char* statusName;   // "eRP": the headless status line's client counts
    const char* banner;       // sent to each client once its first refresh is over
    const char* defaultPort;  // the port edit's default text
    const char* switchKey;    // the switch's control name (settings key)
    const char* portKey;      // the port edit's control name (settings key)
    const char* caption;      // the switch's caption until the first heartbeat
    const char* countCaption; // the caption with the client count: "eRP+" gives "eRP+ (3)"
    const char* topic;        // the broker topic after the prefix
};

inline constexpr std::array<FeedRow, kFeedCount> kFeeds{{
    {FeedId::Erp, "eRP", "eRP", "Scoreloom Pitwire eRP Data Feed", "50005", "ckeRP", "edtERP", "eRP", "eRP",
     "erp"},
    {FeedId::Rovur, "rOVUR", "rOVUR", "Scoreloom Pitwire rOVUR Data Feed", "50002", "ckeRMON", "edteRMON",
     "rOVUR", "rOVUR", "rovur"},
    {FeedId::Telemetry, "Telemetry", "telemetry", "Scoreloom Pitwire Telemetry data feed", "50006",
     "ckTelemetry", "edtTelemetry", "+ Telemetry", "eRP+", "telemetry"},
}};

inline const FeedRow& feedRow(FeedId f) {
    return kFeeds[static_cast<size_t>(f)];
}

// The switch's caption with the number of connected clients: "eRP (3)".
std::string countedCaption(FeedId f, int clients);

// The feed switches (ckeRP, ckeRMON, ckTelemetry), mirrored as atomics so the crossing
// handler on the input thread can read them while the engine loop changes them.
struct FeedSwitches {
    std::atomic<bool> erp{true};
    std::atomic<bool> rovur{true};
    std::atomic<bool> telemetry{true};
    std::atomic<bool>& operator[](FeedId f) {
        return f == FeedId::Erp ? erp : f == FeedId::Rovur ? rovur : telemetry;
    }
    bool operator[](FeedId f) const {
        return (f == FeedId::Erp ? erp : f == FeedId::Rovur ? rovur : telemetry).load();
    }
};

} // namespace pitwire::feeds
