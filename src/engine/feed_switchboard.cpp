/*
 * Keeps one listener per row of the feed table in step with the feed switches and port texts. A
 * change goes through apply(), which closes the feed and opens it anew; if that fails, it either
 * leaves the attempt to retryLater(), which repeats it on the loop's timer, or clears the switch.
 * A non-empty m_offBecause entry marks a feed that is switched on but still waiting for its port,
 * and show() copies it for the front ends.
 */
#include "engine/feed_switchboard.h"

#include "util/strings.h"

namespace pitwire::engine {

// Without retryBusyPorts a port that cannot be opened switches its feed off at once.
FeedSwitchboard::FeedSwitchboard(asio::io_context& loop, feeds::WriterPool& writers,
                                 std::function<void(const std::string&)> debug,
                                 std::optional<std::chrono::milliseconds> retryBusyPorts)
    : m_debug(std::move(debug)), m_retryBusyPorts(retryBusyPorts) {
    for (const feeds::FeedRow& r : feeds::kFeeds) {
        auto& l = m_listeners[static_cast<size_t>(r.id)];
        l = std::make_unique<feeds::FeedListener>(loop, writers, r.name, r.banner);
        l->debug = m_debug;
        m_retry[static_cast<size_t>(r.id)] = std::make_unique<asio::steady_timer>(loop);
    }
}

void FeedSwitchboard::onClientConnect(std::function<void(const feeds::FeedListener::Arrival&)> f) {
    for (auto& l : m_listeners)
        l->onClientConnect = f;
}

bool FeedSwitchboard::apply(Feed f, ControlValues& c) {
    const auto i = static_cast<size_t>(f);
    feeds::FeedListener& l = listener(f);
    const Switch sw = feedSwitch(f);
    // cancel() cannot call back a wait whose completion is already queued, so the reason is
    // cleared as well: once the feed listens or is off, that handler finds it empty and returns.
    m_retry[i]->cancel();
    m_offBecause[i].clear();
    m_switches[f] = c.on(sw);
    if (l.isListening()) l.close();
    if (!c.on(sw)) return true;
    std::string error;
    const std::string& port = c.text(portText(f));
    if (!l.listen(port, &error)) {
        l.close(); // what the attempt left open
        // A port that is a number may come free; a text that is none never listens.
        if (m_retryBusyPorts && feeds::FeedListener::portNumber(port)) {
            // The switch stays on in c and in m_switches while the retries go on; only this reason
            // tells that the feed is not listening.
            m_offBecause[i] = error;
            m_debug(l.feedName() + " feed off: cannot listen on port " + util::trim(port) + " (" + error +
                    "); trying again every " + util::pauseText(*m_retryBusyPorts) + ".");
            retryLater(f, util::trim(port));
            return false;
        }
        m_debug(l.feedName() + " feed off: cannot listen on port " + util::printable(port) + " (" + error + ").");
        // Changes the caller's values, so the caller has to show them again after a false result.
        c.on(sw) = false;
        m_switches[f] = false;
        return false;
    }
    // Port 0 asks for any free port: which one it got is what a client needs to know.
    if (util::trim(port) == "0")
        m_debug(l.feedName() + " feed listening on port " + std::to_string(l.port()) +
                " (port 0: a free port).");
    return true;
}

void FeedSwitchboard::retryLater(Feed f, std::string port) {
    const auto i = static_cast<size_t>(f);
    // Needs m_retryBusyPorts to hold a value, which apply() checks first.
    m_retry[i]->expires_after(*m_retryBusyPorts);
    // The handler keeps its own copy of the port: a port text edited later counts only once
    // apply() runs again.
    m_retry[i]->async_wait([this, f, i, port = std::move(port)](const boost::system::error_code& ec) {
        if (ec || m_offBecause[i].empty()) return; // applied anew, or shut down
        feeds::FeedListener& l = listener(f);
        std::string error;
        if (!l.listen(port, &error)) {
            l.close();
            m_offBecause[i] = error; // said once; shown by the status line
            retryLater(f, port);
            return;
        }
        m_offBecause[i].clear();
        m_debug(l.feedName() + " feed listening on port " + port + " again.");
        if (onRetried) onRetried();
    });
}

bool FeedSwitchboard::applyAll(ControlValues& c) {
    bool all = true;
    // apply() stands before && so that it runs for every feed: if the first fails, all is false,
    // yet the second is still opened.
    for (const feeds::FeedRow& r : feeds::kFeeds)
        all = apply(r.id, c) && all;
    return all;
}

void FeedSwitchboard::setForm(bool standardRMonitor, bool utf8) {
    // New clients take the form at once; connected ones at the next refresh. Only rOVUR
    // has a standard form.
    for (const feeds::FeedRow& r : feeds::kFeeds)
        listener(r.id).setForm(r.id == Feed::Rovur && standardRMonitor, utf8);
}

void FeedSwitchboard::show(EngineState& s) const {
    for (const feeds::FeedRow& r : feeds::kFeeds) {
        const auto i = static_cast<size_t>(r.id);
        const feeds::FeedListener& l = listener(r.id);
        s.listening[i] = l.isListening();
        s.port[i] = l.isListening() ? l.port() : 0;
        s.clients[i] = l.clientCount();
        s.closedForNotReading[i] = l.closedForNotReading();
        s.offBecause[i] = m_offBecause[i];
    }
}

void FeedSwitchboard::shutdown() {
    // Clearing the reason keeps a retry already queued from listening again after the shutdown.
    for (size_t i = 0; i < feeds::kFeedCount; ++i) {
        m_retry[i]->cancel();
        m_offBecause[i].clear();
        m_listeners[i]->shutdown();
    }
}

} // namespace pitwire::engine
