// The state file's keeper: its thread, its folder, the files it removes and the one it reads.
#include "engine/state_keeper.h"

#include "util/atomic_file.h"
#include "util/number_format.h"
#include "util/platform.h"

#include <chrono>
#include <filesystem>
#include <fstream>

namespace pitwire::engine {

namespace fs = std::filesystem;

// Runs a worker thread that turns queued jobs into a session's journal on disk. open() picks the
// file to resume from; callers then queue deltas or a resumed session under m_mutex, and run()
// swaps the queue out and writes it unlocked. The session, its path and the byte counts belong to
// that thread, which publishes a copy of the figures in m_info. The thread starts in the
// constructor, so m_thread has to stay the last member: run() uses the others at once.
StateKeeper::StateKeeper(std::string dir, std::string stamp, std::function<void(const std::string&)> debug)
    : m_dir(std::move(dir)), m_stamp(std::move(stamp)), m_debug(std::move(debug)), m_thread([this] { run(); }) {}

StateKeeper::~StateKeeper() {
    {
        // Set under the mutex so that the thread can't miss it between testing its condition and
        // going to sleep.
        std::lock_guard<std::mutex> g(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// Id 41 and number 2 give "session_41_2_", then the stamp and ".state". open() looks for this
// prefix and extension, so they must change together.
std::string StateKeeper::fileName(int32_t id, int32_t number, const std::string& stamp) {
    return "session_" + std::to_string(id) + "_" + std::to_string(number) + "_" + stamp + ".state";
}

void StateKeeper::say(const std::string& line) {
    if (m_debug) m_debug(line);
}

// Only the newest file is tried: when it can't be used there is no falling back to an older one.
// Nothing found here reaches the thread until it is handed to resumed().
std::optional<StateKeeper::Found> StateKeeper::open(int keepDays) {
    std::error_code ec;
    const fs::path dir = util::pathFromUtf8(m_dir);
    if (!fs::is_directory(dir, ec)) return std::nullopt;
    const auto now = fs::file_time_type::clock::now();
    const auto keep = std::chrono::hours(24) * keepDays;
    int removed = 0;
    fs::path newest;
    fs::file_time_type newestTime{};
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path p = it->path();
        const std::string name = util::pathToUtf8(p.filename());
        if (!it->is_regular_file(ec) || name.rfind("session_", 0) != 0 || p.extension() != ".state") continue;
        const auto written = fs::last_write_time(p, ec);
        if (ec) continue;
        // With keepDays 7 the limit is 168 hours: a file exactly that old stays, and 0 keeps all.
        if (keepDays > 0 && now - written > keep) {
            if (fs::remove(p, ec)) ++removed;
            continue;
        }
        // (the later start's name, where the clock cannot tell two files apart)
        if (newest.empty() || written > newestTime || (written == newestTime && p.filename() > newest.filename()))
            newest = p, newestTime = written;
    }
    if (removed > 0)
        say("State: " + std::to_string(removed) + (removed == 1 ? " file" : " files") + " older than " +
            std::to_string(keepDays) + (keepDays == 1 ? " day" : " days") + " removed.");
    if (newest.empty()) return std::nullopt;
    const std::string shown = util::pathToUtf8(newest.filename());
    const std::optional<std::string> text = util::readWholeFile(util::pathToUtf8(newest));
    if (!text) {
        say("State: " + shown + " cannot be read; left alone.");
        return std::nullopt;
    }
    StateFileRead r = readJournal(*text);
    if (r.outcome != StateFileRead::Outcome::Usable) {
        say("State: " + shown + " is not used (" + r.why + "); left alone.");
        return std::nullopt;
    }
    return Found{std::move(r.session), util::pathToUtf8(newest), r.tornTail ? 1u : 0u};
}

void StateKeeper::crossing(const CrossingEvent& e) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_pending.push_back(e);
}

std::vector<CrossingEvent> StateKeeper::takeCrossings() {
    std::vector<CrossingEvent> v;
    std::lock_guard<std::mutex> g(m_mutex);
    // The swap leaves m_pending empty, so a crossing goes into one delta only.
    v.swap(m_pending);
    return v;
}

void StateKeeper::take(StateDelta d) {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_jobs.push_back({std::move(d), std::nullopt});
    }
    m_wake.notify_one();
}

void StateKeeper::resumed(Found found) {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_jobs.push_back({std::nullopt, std::move(found)});
    }
    m_wake.notify_one();
}

void StateKeeper::drain() {
    std::unique_lock<std::mutex> g(m_mutex);
    // m_jobs is already empty while a batch is being written, so m_busy is needed as well to know
    // that the work is done.
    m_idle.wait(g, [this] { return m_jobs.empty() && !m_busy; });
}

StateFileInfo StateKeeper::info() const {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_info;
}

void StateKeeper::run() {
    std::unique_lock<std::mutex> g(m_mutex);
    for (;;) {
        // A stop wakes the thread too, but it leaves only once the queue is empty, so jobs queued
        // before the stop are still written.
        m_wake.wait(g, [this] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty()) break; // stopping, everything written
        std::vector<Job> jobs;
        jobs.swap(m_jobs);
        m_busy = true;
        // Disk work is done unlocked, so callers of take() and crossing() never wait for a write.
        g.unlock();
        const auto began = std::chrono::steady_clock::now();
        for (Job& job : jobs) write(job);
        const double spent = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        g.lock();
        m_busy = false;
        m_info.path = m_path;
        m_info.bytes = m_wholeBytes + m_appended;
        m_info.crossings = m_session.crossings.count();
        m_info.writeSeconds += spent;
        // Counts jobs, not file writes: one job may write the file twice or not at all.
        m_info.writes += jobs.size();
        m_idle.notify_all();
    }
    m_busy = false;
    m_idle.notify_all();
}

void StateKeeper::write(Job& job) {
    if (job.resume) {
        const std::string from = job.resume->path;
        m_session = std::move(job.resume->session);
        m_haveSession = true;
        m_path = util::pathToUtf8(util::pathFromUtf8(m_dir) / fileName(m_session.id, m_session.number, m_stamp));
        writeWhole();
        std::error_code ec;
        // The old file goes only once the new one is written, so a failure leaves something to
        // resume from. With the same stamp and key both paths are equal, and removing it would
        // delete the new file.
        if (from != m_path && !m_failSaid) fs::remove(util::pathFromUtf8(from), ec);
        return;
    }
    const StateDelta& d = *job.delta;
    if (!m_haveSession || d.id != m_session.id || d.number != m_session.number) {
        // Another session (or the first): a file of its own; the one before stays as it was.
        m_session = {};
        m_session.id = d.id;
        m_session.number = d.number;
        m_session.type = d.type;
        m_session.track = d.track;
        m_haveSession = true;
        m_path = util::pathToUtf8(util::pathFromUtf8(m_dir) / fileName(d.id, d.number, m_stamp));
        writeWhole();
    }
    // The delta goes into m_session first, so a whole write below includes it.
    const std::string lines = applyDelta(m_session, m_memory, d);
    if (m_needWhole)
        writeWhole(); // (an append failed: the file has a hole until it is written whole)
    else if (!lines.empty())
        append(lines);
    // Written whole again once the changes outweigh what the file holds.
    constexpr uint64_t kLeastRewrite = 4u << 20;
    // With 1 MiB written whole the limit is 4 MiB appended; with 3 MiB it is 6 MiB.
    if (m_appended > std::max<uint64_t>(kLeastRewrite, 2 * m_wholeBytes)) writeWhole();
}

void StateKeeper::writeWhole() {
    const std::string text = wholeJournal(m_session, m_stamp);
    const std::optional<std::string> failed = util::writeFileAtomically(m_path, text);
    // Must follow each whole write, or the next delta would be compared with what an earlier file
    // held.
    m_memory = remember(m_session);
    m_appended = 0;
    m_wholeBytes = text.size();
    m_needWhole = failed.has_value();
    if (failed) {
        if (!m_failSaid) say("State: " + m_path + " cannot be written (" + *failed + "); a restart would not resume.");
        m_failSaid = true;
    } else if (m_failSaid) {
        m_failSaid = false;
        say("State: " + m_path + " is written again.");
    }
}

void StateKeeper::append(const std::string& lines) {
    std::ofstream out(util::pathFromUtf8(m_path), std::ios::binary | std::ios::app);
    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    out.flush();
    if (!out) {
        if (!m_failSaid) say("State: " + m_path + " cannot be written; a restart would not resume.");
        m_failSaid = true;
        // Part of the lines may have reached the file, so nothing more is appended; the next delta
        // writes it whole from m_session, which has these changes already.
        m_needWhole = true;
        return;
    }
    m_appended += lines.size();
}

} // namespace pitwire::engine
