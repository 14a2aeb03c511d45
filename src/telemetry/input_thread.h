#pragma once
// TiRacingInputThread: keeps the program attached to the simulator's telemetry block and
// copies the live values into the model at a fixed pace. It raises OnNewSession when the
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

    // Live-data logging may be switched while running.
    void setLogLive(bool on) { logLive = on; }

    const int32_t sampleInterval;                // pacing period, ms
    std::atomic<bool> logLive;
    std::atomic<int32_t> loopcounter{0};         // sampling attempts
    std::atomic<int32_t> livesamples{0};         // new buffers copied
    std::atomic<int32_t> liveskipped{0};         // attempts without a newer buffer
    std::atomic<int32_t> livemissed{0};          // attempts that began late
    std::atomic<bool> IsConnected{false};        // attached to a live block
    std::atomic<int32_t> idlecount{0};           // heartbeat ticks since the last sample or attach
    std::atomic<int32_t> lastlivetick{0};        // tick count of the last buffer sampled
    std::atomic<int32_t> attaches{0};            // successful catalogue reads
    std::atomic<int32_t> openAttempts{0};        // tries to open or read a block not there or not live

private:
    void Execute();
    void sampleStep();
    void catalogueStep();
    // Runs one step; what escapes it is said once and the thread goes on.
    template <class F> void guarded(const char* where, F step);
    void cleanUp();
    // Sleeps up to ms; returns early when termination is requested.
    void pause(int ms);
    bool terminated() const { return m_terminate.load(); }
    void reportOnce(bool& flag, const std::string& message);
    // Says once what the input waits for, and again when that changes ("" once attached).
    // Reasons of one `kind` (a block not whole, whatever its size now) count as the same.
    void waitingFor(const std::string& reason, std::string_view kind = {});
    void openLiveLog();

    // How long without a new sample before the block is checked for a replacement.
    static constexpr std::chrono::milliseconds kStaleCheck{500};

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

    // Guarded by the model lock.
    TNewLineCrossing FOnNewCrossing;
    TNewSessionMessage FOnNewSession;

    std::thread m_thread;
};

} // namespace pitwire::telemetry
