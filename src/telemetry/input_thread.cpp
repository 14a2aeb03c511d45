#include "telemetry/input_thread.h"

#include "telemetry/block_layout.h"
#include "util/datetime_format.h"
#include "util/platform.h"

#include <chrono>
#include <filesystem>

namespace pitwire::telemetry {

namespace L = layout;
using Clock = std::chrono::steady_clock;

TiRacingInputThread::TiRacingInputThread(bool CreateSuspended, int32_t refreshinterval, bool logging,
                                         InputThreadEnv env)
    : sampleInterval(refreshinterval), logLive(logging), m_env(std::move(env)) {
    if (!CreateSuspended) Start();
}

TiRacingInputThread::~TiRacingInputThread() {
    Terminate();
    if (m_thread.joinable()) m_thread.join();
}

void TiRacingInputThread::Start() {
    if (!m_thread.joinable()) m_thread = std::thread([this] { Execute(); });
}

void TiRacingInputThread::Terminate() {
    {
        std::lock_guard<std::mutex> g(m_sleepMutex);
        m_terminate = true;
    }
    m_wake.notify_all();
}

// A handler's fault ends that handler's work for its car or sample, as the sample step
// has it, and is said once.
void TiRacingInputThread::setOnLineCrossing(TNewLineCrossing h) {
    if (h)
        h = [this, h = std::move(h)](int32_t car) {
            try {
                h(car);
            } catch (...) {
                m_faults.caughtCurrent("The telemetry input, in its crossing handler", "that crossing's records were dropped and sampling goes on");
                throw;
            }
        };
    std::lock_guard<std::mutex> g(m_env.model->lock);
    FOnNewCrossing = std::move(h);
}

void TiRacingInputThread::setOnNewSession(TNewSessionMessage h) {
    if (h)
        h = [this, h = std::move(h)] {
            try {
                h();
            } catch (...) {
                m_faults.caughtCurrent("The telemetry input, in its new-session handler", "sampling goes on");
                throw;
            }
        };
    std::lock_guard<std::mutex> g(m_env.model->lock);
    FOnNewSession = std::move(h);
}

void TiRacingInputThread::setOnSampled(std::function<void()> h) {
    std::lock_guard<std::mutex> g(m_env.model->lock);
    m_onSampled = std::move(h);
}

void TiRacingInputThread::pause(int ms) {
    std::unique_lock<std::mutex> g(m_sleepMutex);
    m_wake.wait_for(g, std::chrono::milliseconds(ms), [this] { return m_terminate.load(); });
}

void TiRacingInputThread::reportOnce(bool& flag, const std::string& message) {
    if (flag) return;
    flag = true;
    if (m_env.debug) m_env.debug(message);
}

bool WaitingSaid::sayNow(const std::string& reason) {
    std::lock_guard<std::mutex> g(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (reason == m_reason && now - m_when < std::chrono::minutes(1)) return false;
    m_reason = reason;
    m_when = now;
    return true;
}

void TiRacingInputThread::waitingFor(const std::string& reason, std::string_view kind) {
    const std::string key = kind.empty() ? reason : std::string(kind);
    if (key == m_waitingFor) return;
    m_waitingFor = key;
    if (reason.empty() || !m_env.debug) return;
    if (m_env.waitingSaid && !m_env.waitingSaid->sayNow(key)) return;
    m_env.debug("Telemetry input waiting: " + reason + ".");
}

void TiRacingInputThread::openLiveLog() {
    // Made with the first sample that is logged, so an input that never samples (or
    // samples with Logging off) leaves no empty log behind; it then lives as long as the
    // thread, whether or not logging stays on.
    m_liveLogOpened = true;
    m_liveLogPath = util::pathToUtf8(
        util::pathFromUtf8(m_env.logsDir) /
        ("LiveData_" + util::formatDateTime("yyyy-mm-dd_hhnnss_zzz", m_env.clock->now()) + ".ircdump"));
    if (!m_liveLog.open(m_liveLogPath)) {
        reportOnce(m_reportedLogFailure, "Cannot write logs in " + m_env.logsDir + ": the live-data log is off.");
        return;
    }
    if (logLive) m_liveLog.append(m_reader.view().data, std::min(headerRegionLength(m_reader), m_reader.view().size));
}

void TiRacingInputThread::Execute() {
    // Sampling comes before the feeds' fan-out: with a thousand clients a feed the writers
    // must not make the input miss the simulator's samples.
    util::raiseThisThreadPriority();
    bool sampledBefore = false;
    Clock::time_point previousAttempt{}; // none yet: the first attempt is never late
    const std::string block = m_env.source->describe();
    while (!terminated()) {
        IsConnected = false;
        if (!m_handle) {
            ++openAttempts;
            m_handle = m_env.source->open();
            if (!m_handle) {
                waitingFor("no telemetry block at " + block +
                           " (is the simulator running? A block of another name: --block-name NAME; the "
                           "simulator's is " + std::string(L::kDefaultBlockName) + ")");
                pause(1000);
                continue;
            }
        }
        m_view.reset();
        m_view = m_handle->map();
        if (!m_view) waitingFor("the telemetry block at " + block + " cannot be read (empty, or not a block)");
        while (!terminated() && !m_view) {
            pause(10);
            ++openAttempts;
            m_view = m_handle->map();
            if (m_view) {
                m_reader.setView(m_view->bytes());
                if (m_reader.status() == L::kStatusConnected) {
                    IsConnected = true;
                } else {
                    m_view.reset();
                    IsConnected = false;
                }
            }
        }
        if (!terminated() && m_view) {
            m_reader.setView(m_view->bytes());
            std::string missing;
            if (m_reader.status() == L::kStatusConnected && m_reader.isWhole(&missing)) {
                IsConnected = true;
            } else {
                if (m_reader.status() != L::kStatusConnected)
                    waitingFor("the telemetry block at " + block + " is not live (status " +
                               std::to_string(m_reader.status()) + "; the simulator has no session running)");
                else
                    waitingFor("the telemetry block at " + block + " is not whole: " + missing,
                               "not whole"); // a block growing as it is made: said once
                IsConnected = false;
                m_view.reset();
                m_reader.setView({});
                ++openAttempts;
                pause(100);
            }
        }
        if (IsConnected) waitingFor("");
        if (!terminated() && IsConnected) guarded("The telemetry input, reading the block's catalogue", [this] { catalogueStep(); });
        if (IsConnected) openSignal();
        idlecount = 0;
        auto lastSample = Clock::now(), lastReplacedCheck = lastSample;
        while (!terminated() && IsConnected) {
            const auto now = Clock::now();
            if (sampledBefore && std::chrono::duration<double, std::milli>(now - previousAttempt).count() > sampleInterval)
                ++livemissed;
            // A publisher that made its signal after its block: asked again now and then.
            if (!m_signal && !m_signalDropped && now - m_signalAsked > std::chrono::seconds(1)) openSignal();
            const bool heard = sampledBefore && !terminated() && waitForTick(previousAttempt);
            ++loopcounter;
            previousAttempt = Clock::now();
            sampledBefore = true;
            if (m_view) m_reader.setView(m_view->bytes());
            // A block that changed under the reader (cut short, shrunk) is left at once.
            if (m_view && m_reader.status() > 0 && m_reader.isWhole()) {
                IsConnected = true;
                const int32_t before = livesamples;
                guarded("The telemetry input, in a sample step", [this] { sampleStep(); });
                const bool fresh = livesamples != before;
                if (fresh) lastSample = previousAttempt;
                afterWake(heard, fresh);
            } else {
                IsConnected = false;
            }
            // No new sample for a while: a publisher that died and was started again made
            // its block anew under the same name, and this one will never move again.
            if (IsConnected && previousAttempt - lastSample > kStaleCheck && previousAttempt - lastReplacedCheck > kStaleCheck) {
                lastReplacedCheck = previousAttempt;
                if (m_handle->replaced()) {
                    if (m_env.debug)
                        m_env.debug("The telemetry block at " + block +
                                    " was made anew (its publisher started again): attaching to the new one.");
                    IsConnected = false;
                    m_handle.reset();
                }
            }
        }
    }
    cleanUp();
}

void TiRacingInputThread::openSignal() {
    m_signalAsked = Clock::now();
    m_signal = m_env.source->tickSignal();
    m_signalDropped = false;
    m_emptyWakes = 0;
    onSignal = false;
}

bool TiRacingInputThread::waitForTick(Clock::time_point previous) {
    const auto due = previous + std::chrono::milliseconds(sampleInterval);
    if (!m_signal) {
        // One sleep to the attempt's due time: as exact as polling the clock every
        // millisecond, without waking a thousand times a second.
        std::this_thread::sleep_until(due);
        return false;
    }
    // On the signal the block is read when the simulator says it wrote a tick, and at the
    // latest after a few ticks' time; until the signal is heard, by the pace as without one.
    return m_signal->waitUntil(onSignal ? std::max(due, previous + kSignalPatience) : due);
}

void TiRacingInputThread::afterWake(bool heard, bool fresh) {
    if (heard) {
        m_emptyWakes = fresh ? 0 : m_emptyWakes + 1;
        // A signal without a new tick: read by the pace until the signal brings one again.
        onSignal = fresh;
        if (m_emptyWakes >= kEmptyWakesToDrop) {
            m_signal.reset();
            m_signalDropped = true;
            onSignal = false;
            if (m_env.debug)
                m_env.debug("The simulator's tick signal wakes the input with no new tick: reading the block every " +
                            std::to_string(sampleInterval) + " ms instead.");
        }
    } else if (fresh && onSignal) {
        // A tick came without its signal: read by the pace until the signal is heard again.
        onSignal = false;
    }
}

template <class F> void TiRacingInputThread::guarded(const char* where, F step) {
    try {
        step();
    } catch (...) {
        m_faults.caughtCurrent(where, "that step was dropped and sampling goes on");
    }
}

void TiRacingInputThread::catalogueStep() {
    if ((m_reader.status() & 1) == 0) {
        IsConnected = false;
        return;
    }
    // Every attach samples from the block's newest buffer on: a block attached anew may
    // count its ticks from the start again.
    m_reader.lastlivetick = 0;
    const std::string path = util::pathToUtf8(
        util::pathFromUtf8(m_env.logsDir) /
        ("varHeader_" + util::formatDateTime("yyyy-mm-dd_hhnnss", m_env.clock->now()) + ".csv"));
    if (!m_env.quiet && !m_catalogueLog.open(path))
        reportOnce(m_reportedLogFailure, "Cannot write logs in " + m_env.logsDir + ": " + path + " not written.");
    const bool ok = m_reader.LoadVarHeaders(
        [&] {
            if (logLive && m_liveLog.isOpen())
                m_liveLog.append(m_reader.view().data, std::min(headerRegionLength(m_reader), m_reader.view().size));
        },
        [&](int i, const TvarHeader& h) { m_catalogueLog.writeRow(i, h); });
    if (!m_env.quiet && !m_catalogueLog.close())
        reportOnce(m_reportedLogFailure, "Cannot write logs in " + m_env.logsDir + ": " + path + " not written.");
    m_bind.resolve(m_reader);
    if (m_env.debug)
        for (const std::string& m : m_bind.mismatches) m_env.debug("Telemetry variable " + m + ": not read.");
    ++attaches;
    const std::string& problem = m_reader.attachProblem();
    if (!problem.empty() && problem != m_lastProblem && m_env.debug)
        m_env.debug("Telemetry block " + m_env.source->describe() + ": " + problem + ".");
    m_lastProblem = problem;
    if (!ok && m_reader.varHeader.empty()) return;
    if (!m_reportedCatalogue && m_env.debug && !m_env.quiet) {
        m_reportedCatalogue = true;
        m_env.debug("Attached to " + m_env.source->describe() + ": " + std::to_string(m_reader.varHeader.size()) +
                    " variables.");
    }
}

void TiRacingInputThread::sampleStep() {
    if (m_reader.varHeader.empty()) return;
    const BlockReader::CopyResult copy = m_reader.CopyLatestBuffer();
    if (copy.wentBack) {
        // The tick count went down: the publisher started over in the same block (a named
        // mapping that outlived it). Its catalogue is read again, its samples taken from now.
        if (m_env.debug)
            m_env.debug("The simulator's tick count went back from " + std::to_string(m_reader.lastlivetick) + " to " +
                        std::to_string(copy.latest) + " (it started over): attaching again.");
        m_reader.lastlivetick = 0;
        IsConnected = false;
        return;
    }
    if (!copy.copied) {
        ++liveskipped;
        const std::string& problem = m_reader.attachProblem();
        if (!problem.empty() && problem != m_lastProblem && m_env.debug) {
            m_lastProblem = problem;
            m_env.debug("Telemetry block " + m_env.source->describe() + ": " + problem + ".");
        }
        return;
    }
    // Every tick the publisher wrote since the last one read, read or not: a gap is ticks
    // the input never saw (not counted across an attach, which starts from the newest).
    if (m_reader.lastlivetick > 0 && copy.tick > m_reader.lastlivetick + 1) ticksSkipped += copy.tick - m_reader.lastlivetick - 1;
    ++livesamples;
    idlecount = 0;
    // Made with the first sample logged: an input that never samples, or samples with
    // Logging off, leaves no empty log behind.
    if (!m_liveLogOpened && logLive) openLiveLog();
    if (logLive && m_liveLog.isOpen()) m_liveLog.append(m_reader.data.data(), m_reader.dataLength);
    // Its writer found a record it could not write (a full disk), at this sample or before.
    if (m_liveLog.failed()) reportOnce(m_reportedLiveWrite, "Cannot write the live-data log " + m_liveLogPath + ".");

    {
        std::lock_guard<std::mutex> g(m_env.model->lock);
        m_step.run(m_reader, m_bind, *m_env.model, *m_env.clock, FOnNewCrossing, FOnNewSession);
        if (m_onSampled) {
            try {
                m_onSampled();
            } catch (...) {
                m_faults.caughtCurrent("The telemetry input, in its sample handler", "sampling goes on");
            }
        }
    }
    m_reader.lastlivetick = copy.tick;
    lastlivetick = copy.tick;
}

void TiRacingInputThread::cleanUp() {
    m_signal.reset();
    m_handle.reset();
    m_reader.data.clear();
    m_reader.data.shrink_to_fit();
    m_liveLog.close();
    m_view.reset();
    m_reader.setView({});
    std::lock_guard<std::mutex> g(m_env.model->lock);
    m_env.model->cars.clear();
    model::resetSessionRecord(m_env.model->session);
}

} // namespace pitwire::telemetry
