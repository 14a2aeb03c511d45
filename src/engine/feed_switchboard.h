#pragma once
// The three feed listeners and their switches, driven by the feed table: a switch turned
// on listens on the port its edit gives, turned off stops accepting (clients already
// connected stay). A port that cannot be listened on clears the switch with one debug
// line, or, where nobody is at a window to fix it (retryBusyPorts: how often), keeps the
// switch and tries the port again (every 5 s in the programs), with one line when it fails
// and one when it succeeds.
// Engine loop only; the switches' atomic mirror is read by the senders on any thread.
#include "engine/control_values.h"
#include "engine/engine_state.h"
#include "feeds/feed_listener.h"
#include "feeds/feed_table.h"
#include "feeds/writer_pool.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/asio.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pitwire::engine {

class FeedSwitchboard {
public:
    // debug: lines for the debug memo (any thread).
    FeedSwitchboard(asio::io_context& loop, feeds::WriterPool& writers,
                    std::function<void(const std::string&)> debug,
                    std::optional<std::chrono::milliseconds> retryBusyPorts = std::nullopt);

    feeds::FeedListener& listener(Feed f) { return *m_listeners[static_cast<size_t>(f)]; }
    const feeds::FeedListener& listener(Feed f) const { return *m_listeners[static_cast<size_t>(f)]; }
    const feeds::FeedSwitches& switches() const { return m_switches; }

    // The feed's listener as its switch and port edit in `c` say. A port that cannot be
    // listened on clears the switch in `c` (or, retrying, is tried again) and returns false.
    bool apply(Feed f, ControlValues& c);
    // Why a feed whose switch is on does not listen ("port in use"); empty when it does.
    const std::string& offBecause(Feed f) const { return m_offBecause[static_cast<size_t>(f)]; }
    // Runs on the loop when a port tried again could be listened on (loop only, set by the
    // engine as it is made).
    std::function<void()> onRetried;
    // Every feed, as at start-up; false when any switch was cleared.
    bool applyAll(ControlValues& c);
    // The form new clients take (see FeedListener::setForm).
    void setForm(bool standardRMonitor, bool utf8);
    // Listening, port and clients of every feed into `s`.
    void show(EngineState& s) const;
    // Every listener shut down (close).
    void shutdown();
    // Runs on the loop when a client of any feed connects.
    void onClientConnect(std::function<void(const feeds::FeedListener::Arrival&)> f);

private:
    void retryLater(Feed f, std::string port);

    std::function<void(const std::string&)> m_debug;
    std::optional<std::chrono::milliseconds> m_retryBusyPorts; // how often, when they are
    std::string m_offBecause[feeds::kFeedCount];
    std::unique_ptr<asio::steady_timer> m_retry[feeds::kFeedCount];
    feeds::FeedSwitches m_switches;
    std::unique_ptr<feeds::FeedListener> m_listeners[feeds::kFeedCount];
};

} // namespace pitwire::engine
