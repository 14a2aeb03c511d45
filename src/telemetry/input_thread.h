#pragma once
// TiRacingInputThread: keeps the program attached to the simulator's telemetry block and
// copies the live values into the model as the simulator writes them: woken by the
// simulator's tick signal where it gives one, else at a fixed pace (the refresh interval).
// It raises OnNewSession when the
// simulator's session identifier changes and runs the crossing detection for every car
// whose estimated lap time moved, which raises OnLineCrossing.
//
// Threads: the thread body runs on a std::thread of its own (the input thread). It takes
// the model lock for one whole sample step, so both handlers run on the input thread with
// the lock held; they must not wait for the engine loop. The handlers are guarded by the
// model lock. The counters are atomics, read by the engine loop for display and
// supervision; idlecount is incremented by the loop and reset here.
#include "model/scoring_model.h"
#include "telemetry/block_reader.h"
#include "telemetry/block_source.h"
#include "telemetry/crossing.h"
#include "telemetry/input_logs.h"
#include "telemetry/sample_bindings.h"
#include "telemetry/sample_step.h"
#include "util/clock.h"
#include "util/guarded.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pitwire::telemetry {

using TNewLineCrossing = std::function<void(int32_t carIDX)>;
using TNewSessionMessage = std::function<void()>;

// What the inputs of one program have said they wait for, kept across input threads (a
// restart every few seconds would otherwise say it again each time). Any thread.
class WaitingSaid {
public:
    // Whether a wait for `reason` is to be said now: not when it was said last, less than
    // a minute ago.
    bool sayNow(const std::string& reason);

private:
    std::mutex m_mutex;
    std::string m_reason;
    std::chrono::steady_clock::time_point m_when{};
};

struct InputThreadEnv {
    model::ScoringModel* model = nullptr;
    std::shared_ptr<BlockSource> source;             // where the block comes from
    std::string logsDir;                             // the logs folder
    const util::Clock* clock = &util::systemClock(); // local time for timestamps and log names
    std::function<void(const std::string&)> debug;   // a line for the debug memo; any thread
    // A restart of an input that went idle on a block that has not moved since: the attach
    // is not said again, and the catalogue (the same as before) is not logged again.
    bool quiet = false;
    std::shared_ptr<WaitingSaid> waitingSaid; // none: each thread says its waits itself
};

class TiRacingInputThread {
public:
    // Starts at once unless CreateSuspended; Start() starts a suspended thread.
    TiRacingInputThread(bool CreateSuspended, int32_t refreshinterval, bool logging, InputThreadEnv env);
    // Requests termination and waits until the thread body has finished its clean-up.
    ~TiRacingInputThread();
    TiRacingInputThread(const TiRacingInputThread&) = delete;
    TiRacingInputThread& operator=(const TiRacingInputThread&) = delete;

    void Start();
    void Terminate();

    // The events; either may stay unassigned. Set under the model lock.
    void setOnLineCrossing(TNewLineCrossing h);
    void setOnNewSession(TNewSessionMessage h);
    // The end of each sample step, the model as the step left it and its lock still held
    // (race control's rules run here). May stay unassigned; set under the model lock.
    void setOnSampled(std::function<void()> h);

    // Live-data logging may be switched while running.
    void setLogLive(bool on) { logLive = on; }

    const int32_t sampleInterval;                // pacing period, ms (the bound of a wait for the signal)
    std::atomic<bool> logLive;
    std::atomic<int32_t> loopcounter{0};         // sampling attempts
    std::atomic<int32_t> livesamples{0};         // new buffers copied: the ticks read
    std::atomic<int32_t> liveskipped{0};         // attempts without a newer buffer
    std::atomic<int32_t> livemissed{0};          // attempts that began late (late wakes)
    std::atomic<int32_t> ticksSkipped{0};        // ticks never read: gaps in the tick count
    std::atomic<bool> onSignal{false};           // woken by the simulator's tick signal, not the pace
    std::atomic<bool> IsConnected{false};        // attached to a live block
    std::atomic<int32_t> idlecount{0};           // heartbeat ticks since the last sample or attach
    std::atomic<int32_t> lastlivetick{0};        // tick count of the last buffer sampled
    std::atomic<int32_t> attaches{0};            // successful catalogue reads
    std::atomic<int32_t> openAttempts{0};        // tries to open or read a block not there or not live

private:
    using Clock = std::chrono::steady_clock;
    void Execute();
    void sampleStep();
    void catalogueStep();
    // Runs one step; what escapes it is said once and the thread goes on.
    template <class F> void guarded(const char* where, F step);
    void cleanUp();
    // Sleeps up to ms; returns early when termination is requested.
    void pause(int ms);
    // Waits for the next tick after an attempt at `previous`: for the simulator's signal when
    // it gives one, else for the pace. True when the signal woke it.
    bool waitForTick(Clock::time_point previous);
    // What a wake found (`heard`: the signal woke it; `fresh`: a new tick was there) decides
    // whether the next one waits for the signal or for the pace.
    void afterWake(bool heard, bool fresh);
    void openSignal();
    bool terminated() const { return m_terminate.load(); }
    void reportOnce(bool& flag, const std::string& message);
    // Says once what the input waits for, and again when that changes ("" once attached).
    // Reasons of one `kind` (a block not whole, whatever its size now) count as the same.
    void waitingFor(const std::string& reason, std::string_view kind = {});
    void openLiveLog();

    // How long without a new sample before the block is checked for a replacement.
    static constexpr std::chrono::milliseconds kStaleCheck{500};
    // Waiting for the signal, how long before the block is read anyway: three ticks at 60 Hz.
    // A simulator that stops signalling (or pauses) is read again within it, and one tick
    // read without its signal puts the input back on its pace.
    static constexpr std::chrono::milliseconds kSignalPatience{50};
    // Signalled wakes in a row that find no new tick before the signal is taken for one
    // that fires on its own (an event left set), and no longer waited for on this attach.
    static constexpr int kEmptyWakesToDrop = 3;

    InputThreadEnv m_env;
    // A fault of one sample step (a handler that threw, say) ends that step alone.
    util::FaultNotes m_faults{[this](const std::string& l) {
        if (m_env.debug) m_env.debug(l);
    }};
    std::atomic<bool> m_terminate{false};
    std::mutex m_sleepMutex;
    std::condition_variable m_wake;

    // Input thread only: the block, its copy and the reader.
    std::unique_ptr<BlockHandle> m_handle;
    std::unique_ptr<MappedView> m_view;
    BlockReader m_reader;
    SampleBindings m_bind;
    SampleStep m_step;
    CatalogueLog m_catalogueLog;
    LiveDataLog m_liveLog;
    std::string m_liveLogPath;
    bool m_reportedLogFailure = false, m_reportedCatalogue = false, m_reportedLiveWrite = false;
    std::string m_lastProblem;
    std::string m_waitingFor;
    bool m_liveLogOpened = false;
    // The publisher's tick signal of this attach (none: the pace alone), and what its wakes
    // have found.
    std::unique_ptr<TickSignal> m_signal;
    bool m_signalDropped = false;
    int m_emptyWakes = 0;
    Clock::time_point m_signalAsked{};

    // Guarded by the model lock.
    TNewLineCrossing FOnNewCrossing;
    TNewSessionMessage FOnNewSession;
    std::function<void()> m_onSampled;

    std::thread m_thread;
};

} // namespace pitwire::telemetry
