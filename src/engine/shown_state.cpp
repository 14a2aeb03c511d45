/*
 * Hands copies between threads under one mutex per class: the loop's publish compares and stores,
 * and readers get their own copy. Debug lines and crossings share one hand-over. The producer
 * appends and learns whether it must post a flush; the flush swaps the batch out and clears the
 * flag, so one posted flush covers a whole burst. Ignoring a true answer would leave later lines
 * waiting, since no other producer is told to post.
 */
#include "engine/shown_state.h"

namespace pitwire::engine {

ShownState::Changes ShownState::publish(const EngineState& s, const ControlValues& c, bool controlsChanged) {
    std::lock_guard<std::mutex> g(m_mutex);
    Changes ch;
    ch.state = !(m_shown == s);
    if (ch.state) m_shown = s;
    ch.controls = controlsChanged || !(m_shownControls == c);
    m_shownControls = c;
    return ch;
}

EngineState ShownState::state() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_shown;
}

ControlValues ShownState::controls() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_shownControls;
}

std::vector<std::string> ShownState::debugLines() const {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<std::string> out(m_debugTail.begin(), m_debugTail.end());
    out.insert(out.end(), m_debugNew.begin(), m_debugNew.end());
    // The tail and the waiting lines can pass the limit together: 500 kept and 20 new make 520, so
    // the 20 oldest go.
    if (out.size() > kDebugLinesKept) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kDebugLinesKept));
    return out;
}

bool ShownState::addDebug(std::string line) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_debugNew.push_back(std::move(line));
    const bool post = !m_flushPosted;
    m_flushPosted = true;
    return post;
}

std::vector<std::string> ShownState::flushDebug() {
    std::vector<std::string> lines;
    std::lock_guard<std::mutex> g(m_mutex);
    lines.swap(m_debugNew);
    m_flushPosted = false;
    for (const std::string& l : lines) {
        m_debugTail.push_back(l);
        if (m_debugTail.size() > kDebugLinesKept) m_debugTail.pop_front();
    }
    return lines;
}

void ShownState::snapshot(EngineSnapshot& s) const {
    std::lock_guard<std::mutex> g(m_mutex);
    s.state = m_shown;
    s.controls = m_shownControls;
    // Lines still waiting are left out, unlike in debugLines: the next flushDebug returns them.
    s.debugLines.assign(m_debugTail.begin(), m_debugTail.end());
}

bool CrossingRelay::push(CrossingEvent e) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_events.push_back(std::move(e));
    const bool post = !m_flushPosted;
    m_flushPosted = true;
    return post;
}

std::vector<CrossingEvent> CrossingRelay::take() {
    std::vector<CrossingEvent> events;
    std::lock_guard<std::mutex> g(m_mutex);
    events.swap(m_events);
    m_flushPosted = false;
    return events;
}

} // namespace pitwire::engine
