#include "engine/feed_switchboard.h"

#include "util/strings.h"

namespace pitwire::engine {

FeedSwitchboard::FeedSwitchboard(asio::io_context& loop, feeds::WriterPool& writers,
                                 std::function<void(const std::string&)> debug)
    : m_debug(std::move(debug)) {
    for (const feeds::FeedRow& r : feeds::kFeeds) {
        auto& l = m_listeners[static_cast<size_t>(r.id)];
        l = std::make_unique<feeds::FeedListener>(loop, writers, r.name, r.banner);
        l->debug = m_debug;
    }
}

void FeedSwitchboard::onClientConnect(std::function<void(const feeds::FeedListener::Arrival&)> f) {
    for (auto& l : m_listeners)
        l->onClientConnect = f;
}

bool FeedSwitchboard::apply(Feed f, ControlValues& c) {
    feeds::FeedListener& l = listener(f);
    const Switch sw = feedSwitch(f);
    m_switches[f] = c.on(sw);
    if (l.isListening()) l.close();
    if (!c.on(sw)) return true;
    std::string error;
    const std::string& port = c.text(portText(f));
    if (!l.listen(port, &error)) {
        m_debug(l.feedName() + " feed off: cannot listen on port " + util::printable(port) + " (" + error + ").");
        c.on(sw) = false;
        m_switches[f] = false;
        l.close(); // what the attempt left open
        return false;
    }
    // Port 0 asks for any free port: which one it got is what a client needs to know.
    if (util::trim(port) == "0")
        m_debug(l.feedName() + " feed listening on port " + std::to_string(l.port()) +
                " (port 0: a free port).");
    return true;
}

bool FeedSwitchboard::applyAll(ControlValues& c) {
    bool all = true;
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
    }
}

void FeedSwitchboard::shutdown() {
    for (auto& l : m_listeners)
        l->shutdown();
}

} // namespace pitwire::engine
