// The results: live, final, checked and written.
#include "engine/results_desk.h"

#include "engine/results_files.h"
#include "util/atomic_file.h"
#include "util/platform.h"


namespace pitwire::engine {

namespace {
constexpr int32_t kWhiteFlag = 0x0002;

results::Classification classified(const results::SessionMeta& meta, const std::vector<results::Entry>& entries,
                                   const std::vector<results::Penalty>& penalties, bool final) {
    results::Classification c = results::classify(meta.kind, entries, penalties);
    c.session = meta;
    c.final = final;
    return c;
}

std::string sessionName(const results::SessionMeta& m) {
    return "session " + std::to_string(m.number) + (m.type.empty() ? "" : " (" + m.type + ")");
}
} // namespace

ResultsDesk::ResultsDesk(std::string logsDir, std::function<void(const std::string&)> debug)
    : m_dir(std::move(logsDir) + "/results"), m_debug(std::move(debug)) {}

ResultsDesk::~ResultsDesk() { sayDifferences(); }

void ResultsDesk::sampled(const model::ScoringModel& m) {
    // Read before the step, which may move the record on to another session.
    const int32_t before = m_record.meta().number;
    std::optional<results::FinalSession> f = m_record.sampled(m);
    if (m_record.meta().number != before) {
        // Another session: what the last one left unsaid is said now.
        sayDifferences();
        // Cleared only after sayDifferences(), which says nothing while m_agreed is set.
        m_agreed = false;
    }
    if (f) {
        keep(*f);
        m_debug("Results of " + sessionName(f->meta) + (f->endedByChange ? " stand as the session ended" : " are final") +
                ": " + std::to_string(f->entries.size()) + " cars.");
    }
}

void ResultsDesk::keep(const results::FinalSession& f) {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        Final& k = m_finals[f.meta.number];
        // The penalties are taken out before the classification is replaced, so a session kept a
        // second time does not lose them. For a new session the list is empty.
        const std::vector<results::Penalty> penalties = std::move(k.classification.penalties);
        k.session = f;
        k.classification = classified(f.meta, f.entries, penalties, true);
        m_unwritten.insert(f.meta.number);
    }
    // Called with m_mutex released, because flush() locks it too and would deadlock if the owner
    // ran it straight away.
    if (flushWanted) flushWanted();
}

void ResultsDesk::textRead(const model::ScoringModel& m) {
    const bool changed = m_record.textRead(m);
    // Until the record is final, or when the model is already in another session, the two cannot
    // be compared.
    if (!m_record.isFinal() || m.session.SessionNumber != m_record.meta().number) return;
    if (changed) keep(m_record.current());
    // The text against the classification without penalties (the text knows none).
    const results::Classification c = classified(m_record.meta(), m_record.entries(), {}, true);
    // Replaced at each read, so what is said at the end of the session is the state of the last
    // comparison, not a sum of them all.
    m_differences = results::textDifferences(c, m);
    m_checked = m_record.meta();
    if (m_differences.empty() && !m_agreed) {
        m_agreed = true;
        m_debug("Results of " + sessionName(m_record.meta()) + " agree with the session text's: " +
                std::to_string(c.rows.size()) + " cars.");
    }
}

void ResultsDesk::sayDifferences() {
    if (m_agreed || m_differences.empty()) return;
    m_debug("Results of " + sessionName(m_checked) + " differ from the session text's in " +
            std::to_string(m_differences.size()) + " places:");
    for (const std::string& d : m_differences) m_debug("  " + d);
    m_differences.clear();
}

void ResultsDesk::penaltiesChanged(int32_t sessionId, int32_t sessionNumber) {
    {
        std::lock_guard<std::mutex> g(m_mutex);
        const auto it = m_finals.find(sessionNumber);
        // Session numbers can repeat under another id, so both must match before the files are
        // written again.
        if (it == m_finals.end() || it->second.session.meta.id != sessionId) return;
        m_unwritten.insert(sessionNumber);
    }
    if (flushWanted) flushWanted();
}

results::Classification ResultsDesk::now(const model::ScoringModel& m, const std::vector<results::Penalty>& penalties) const {
    if (m_record.isFinal() && m.session.SessionNumber == m_record.meta().number)
        return classified(m_record.meta(), m_record.entries(), penalties, true);
    std::vector<results::Entry> entries = results::entriesOf(m);
    // The entries come from the model as it stands, then the record adds what it has kept of the
    // session.
    m_record.apply(entries);
    results::SessionMeta meta = m_record.meta();
    // Number, type and kind follow the model, since the record may still hold another session's.
    meta.number = m.session.SessionNumber;
    meta.type = m.session.SessionType;
    meta.kind = results::sessionKindOf(m.session.SessionType);
    results::Classification c = classified(meta, entries, penalties, false);
    const model::TSessionInfo& s = m.session;
    // Laps are projected only for a race run to time: one with a duration and no set number of
    // laps.
    if (meta.kind == results::SessionKind::Race && s.TotalLaps == 0 && s.Duration > 0)
        c.lapsToGo = results::projectLaps(c, s.SessionTime, s.TimeRemain, (s.SessionFlag & kWhiteFlag) != 0);
    return c;
}

std::vector<results::SessionMeta> ResultsDesk::finals() const {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<results::SessionMeta> v;
    for (const auto& [number, f] : m_finals) v.push_back(f.session.meta);
    return v;
}

std::optional<results::Classification> ResultsDesk::final(int32_t number) const {
    std::lock_guard<std::mutex> g(m_mutex);
    const auto it = m_finals.find(number);
    if (it == m_finals.end()) return std::nullopt;
    return it->second.classification;
}

std::optional<std::string> ResultsDesk::file(int32_t number, std::string_view key, std::string& name) const {
    const ResultsFileKind* kind = resultsFileKind(key);
    if (!kind) return std::nullopt;
    {
        std::lock_guard<std::mutex> g(m_mutex);
        const auto it = m_finals.find(number);
        if (it == m_finals.end()) return std::nullopt;
        // The name is filled in before the file is read, so the caller has it even when the read
        // fails and nullopt is returned.
        name = resultsFileName(*kind, it->second.session.meta);
    }
    return util::readWholeFile(m_dir + "/" + name);
}

void ResultsDesk::flush() {
    // Takes one session a turn. The lock is held only to copy it out and to store results back, so
    // readers of the finals do not wait for the disk.
    for (;;) {
        Final f;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            if (m_unwritten.empty()) return;
            const int32_t number = *m_unwritten.begin();
            // Taken off before the files are written: a penalty changed meanwhile puts the number
            // back, and a later turn writes it again. at() below finds the number, as only
            // sessions in m_finals are added here and none is erased from there.
            m_unwritten.erase(m_unwritten.begin());
            f = m_finals.at(number);
        }
        // Classified again with the session's penalties as they are now.
        if (penaltiesOf) {
            f.classification = classified(f.session.meta, f.session.entries, penaltiesOf(f.session.meta), true);
            std::lock_guard<std::mutex> g(m_mutex);
            // Looked up again because the lock was let go in between. The id is compared so that
            // the result is not stored on another session kept under the same number.
            if (auto it = m_finals.find(f.session.meta.number); it != m_finals.end() && it->second.session.meta.id == f.session.meta.id)
                it->second.classification = f.classification;
        }
        std::vector<racelog::RaceEvent> events = eventsOf ? eventsOf(f.session.meta.number) : std::vector<racelog::RaceEvent>{};
        const std::array<std::string, 5> texts = resultsFileTexts(f.classification, f.session.laps, events);
        std::string failed;
        for (size_t i = 0; i < texts.size(); ++i) {
            // texts and resultsFileKinds() are matched by index, so both must keep the same order.
            const std::string path = m_dir + "/" + resultsFileName(resultsFileKinds()[i], f.session.meta);
            // One file's failure does not stop the rest, and only the first is reported.
            if (const auto why = util::writeFileAtomically(path, texts[i]); why && failed.empty())
                failed = "Cannot write the results file " + path + ": " + *why + ".";
        }
        std::string line;
        {
            std::lock_guard<std::mutex> g(m_mutex);
            std::string& said = m_failed[f.session.meta.number];
            // A failure is said when it is new or its text changed. The same one again is silent,
            // and the first success after it says so and clears it.
            if (!failed.empty() && failed != said) line = failed;
            if (failed.empty() && !said.empty()) line = "Results of " + sessionName(f.session.meta) + " written to " + m_dir + " after all.";
            said = failed;
        }
        if (!line.empty()) m_debug(line);
    }
}

} // namespace pitwire::engine
