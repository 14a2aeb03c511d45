// The broker output on libmosquitto.
#include "broker/broker_output.h"

#include "broker/state_json.h"
#include "util/cp1252.h"
#include "util/platform.h"

#include <mosquitto.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

namespace pitwire::broker {

namespace {
// The library's global state, set up once for the process.
struct Library {
    Library() { mosquitto_lib_init(); }
    ~Library() { mosquitto_lib_cleanup(); }
};
Library& library() {
    static Library lib;
    return lib;
}

// The first line of the password file; nothing, with the reason in *why, when it cannot be read.
std::optional<std::string> readPassword(const std::string& path, std::string* why) {
    std::error_code ec;
    if (std::filesystem::is_directory(util::pathFromUtf8(path), ec)) {
        *why = "it is a folder";
        return std::nullopt;
    }
    std::ifstream in(util::pathFromUtf8(path));
    if (!in) {
        *why = std::strerror(errno);
        return std::nullopt;
    }
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    return line;
}
} // namespace

struct BrokerOutput::Impl {
    // What the library's callbacks reach the output through. The output closes it before it
    // goes; a network thread that outlives the output (stuck in a connect the system has
    // not given up on yet) then finds nobody behind it.
    struct Gate {
        std::mutex mutex;
        Impl* impl = nullptr;
        bool closing = false;          // the output is going: the network thread ends
        std::condition_variable closed; // wakes the network thread's wait to try again
        std::thread network;           // the library's loop (joined by whoever destroys the client)
    };
    // How long the network thread waits before it connects again after the library gave up
    // on a fault it takes for fatal (a TLS handshake that failed, a name it cannot resolve).
    static constexpr std::chrono::seconds kRetryAfterFatal{30};

    BrokerSettings settings;
    std::function<void(const std::string&)> debug;
    mosquitto* mosq = nullptr;

    mutable std::mutex mutex;
    std::condition_variable wake;
    struct Live {
        std::string topic, payload;
    };
    std::deque<Live> live;
    size_t liveBytes = 0;
    std::map<std::string, std::string> retained; // topic -> payload ("" withdraws it)
    std::mutex liveMutex;                        // (a leaf) over:
    std::string lastLive;                        // the places last published on state/live
    std::set<std::string> dirty;                 // retained topics the broker has not got yet
    int inFlight = 0;
    bool isConnected = false;
    bool stopping = false;
    bool utf8 = false;
    std::string state = "off";
    std::string lastSaid;
    bool droppingSaid = false;
    // Since when a connect has waited for the broker's answer; said once per wait.
    std::chrono::steady_clock::time_point waitingSince = std::chrono::steady_clock::now();
    bool answerAwaited = true, silenceSaid = false;
    std::string tlsFault; // the TLS library's reason of the last try that failed, if it gave one
    Stats stats;
    std::thread worker;
    Gate* gate = nullptr; // the library's user data; owned by whoever destroys the client

    std::string topic(const char* rest) const { return settings.topicPrefix + "/" + rest; }
    std::string carTopic(const char* kind, int32_t car) const {
        return settings.topicPrefix + "/state/" + kind + "/" + std::to_string(car);
    }

    // Says a change of the connection once.
    void say(const std::string& what) {
        if (what == lastSaid) return;
        lastSaid = what;
        if (debug) debug(what);
    }

    void queueLive(std::string t, std::string payload) {
        std::lock_guard<std::mutex> g(mutex);
        liveBytes += t.size() + payload.size();
        live.push_back({std::move(t), std::move(payload)});
        // Bounded: a broker that is down or slow costs the oldest live lines, never memory.
        size_t dropped = 0;
        while (live.size() > kMaxQueuedLines || liveBytes > kMaxQueuedBytes) {
            liveBytes -= live.front().topic.size() + live.front().payload.size();
            live.pop_front();
            ++dropped;
        }
        if (dropped) {
            stats.dropped += dropped;
            if (!droppingSaid) {
                droppingSaid = true;
                const std::string where = settings.host + ":" + std::to_string(settings.port);
                if (debug)
                    debug(isConnected ? "Broker: " + where +
                                            " does not keep up; the oldest live lines are dropped (the retained "
                                            "state is kept)."
                                      : "Broker: not connected to " + where +
                                            "; the oldest live lines are dropped while it is away (the retained "
                                            "state is kept).");
            }
        }
        wake.notify_one();
    }

    void setRetained(const std::string& t, std::string payload) {
        std::lock_guard<std::mutex> g(mutex);
        auto it = retained.find(t);
        if (it != retained.end() && it->second == payload) return;
        retained[t] = std::move(payload);
        dirty.insert(t);
        wake.notify_one();
    }

    void run() {
        std::unique_lock<std::mutex> g(mutex);
        for (;;) {
            const auto ready = [this] {
                return stopping || (isConnected && inFlight < kMaxInFlight && (!dirty.empty() || !live.empty()));
            };
            // A broker that takes the connection and never answers is said once.
            if (answerAwaited && !silenceSaid) {
                const auto deadline = waitingSince + std::chrono::seconds(settings.answerSeconds);
                if (!wake.wait_until(g, deadline, ready)) {
                    if (answerAwaited && !silenceSaid && std::chrono::steady_clock::now() >= deadline) {
                        silenceSaid = true;
                        state = "no answer";
                        say("Broker: no answer from " + settings.host + ":" + std::to_string(settings.port) +
                            " within " + std::to_string(settings.answerSeconds) + " s; still trying.");
                    }
                    continue;
                }
            } else {
                wake.wait(g, ready);
            }
            if (stopping) return;
            std::string t, payload;
            bool retain = false;
            // The retained state first: it is what a late subscriber needs whole.
            if (!dirty.empty()) {
                t = *dirty.begin();
                dirty.erase(dirty.begin());
                payload = retained[t];
                retain = true;
            } else {
                t = std::move(live.front().topic);
                payload = std::move(live.front().payload);
                liveBytes -= t.size() + payload.size();
                live.pop_front();
                if (live.empty()) droppingSaid = false;
            }
            ++inFlight;
            g.unlock();
            const int rc = mosquitto_publish(mosq, nullptr, t.c_str(), static_cast<int>(payload.size()),
                                             payload.data(), 0, retain);
            g.lock();
            if (rc == MOSQ_ERR_SUCCESS) {
                ++stats.published;
            } else {
                --inFlight;
                // Not connected after all: the state goes again with the next connection.
                if (retain) dirty.insert(t);
            }
        }
    }

    // Library callbacks, on the library's network thread, through the gate.
    template <void (*F)(Impl*, int)> static void through(mosquitto*, void* gate, int rc) {
        auto* g = static_cast<Gate*>(gate);
        std::lock_guard<std::mutex> l(g->mutex);
        if (g->impl) F(g->impl, rc);
    }
    // The library's own log: only the TLS library's first reason of a failed try is taken
    // (the rest the connect and disconnect callbacks say).
    static void throughLog(mosquitto*, void* gate, int level, const char* text) {
        if (!(level & MOSQ_LOG_ERR) || !text) return;
        const std::string_view t(text);
        constexpr std::string_view first = "OpenSSL Error[0]: ";
        if (t.substr(0, first.size()) != first) return;
        // "error:0A000086:SSL routines::certificate verify failed": the words after the codes.
        std::string_view reason = t.substr(first.size());
        if (const size_t colon = reason.rfind(':'); colon != std::string_view::npos) reason = reason.substr(colon + 1);
        auto* g = static_cast<Gate*>(gate);
        std::lock_guard<std::mutex> l(g->mutex);
        if (!g->impl) return;
        Impl* p = g->impl;
        std::lock_guard<std::mutex> pg(p->mutex);
        p->tlsFault = reason.empty() ? std::string("TLS failed") : std::string(reason);
        // The broker answered, with a handshake that failed: that is no silence.
        p->answerAwaited = false;
        p->state = "TLS failed: " + p->tlsFault;
        p->say("Broker: the TLS connection to " + p->settings.host + ":" + std::to_string(p->settings.port) + " failed (" +
               p->tlsFault + "); trying again every " + std::to_string(kRetryAfterFatal.count()) + " s.");
    }
    // The library's loop, on a thread of the output's own rather than the library's: the
    // library ends its loop on faults it takes for fatal, and a broker whose certificate is
    // renewed, or a name the network resolves again, must not need a restart of Pitwire.
    static void network(mosquitto* mosq, Gate* gate) {
        for (;;) {
            const int rc = mosquitto_loop_forever(mosq, 1000, 1);
            std::unique_lock<std::mutex> l(gate->mutex);
            if (gate->closing) return;
            if (Impl* p = gate->impl) {
                std::lock_guard<std::mutex> pg(p->mutex);
                if (p->tlsFault.empty()) {
                    const std::string why = rc == MOSQ_ERR_SUCCESS ? "the connection ended" : mosquitto_strerror(rc);
                    p->state = "error: " + why;
                    p->say("Broker: " + p->settings.host + ":" + std::to_string(p->settings.port) + ": " + why +
                           "; trying again every " + std::to_string(kRetryAfterFatal.count()) + " s.");
                }
                p->isConnected = false;
                p->inFlight = 0;
            }
            if (gate->closed.wait_for(l, kRetryAfterFatal, [gate] { return gate->closing; })) return;
            l.unlock();
            mosquitto_reconnect(mosq);
        }
    }
    static void onConnect(Impl* p, int rc) {
        const std::string where = p->settings.host + ":" + std::to_string(p->settings.port);
        std::lock_guard<std::mutex> g(p->mutex);
        p->answerAwaited = false;
        p->tlsFault.clear();
        if (rc != 0) {
            p->state = std::string("refused: ") + mosquitto_connack_string(rc);
            p->say("Broker: " + where + " refused the connection (" + mosquitto_connack_string(rc) + "); retrying.");
            return;
        }
        p->isConnected = true;
        p->inFlight = 0;
        p->state = "connected";
        // Every piece of state again: the broker may have lost it, a new one has none.
        for (const auto& [t, payload] : p->retained) p->dirty.insert(t);
        p->say("Broker: connected to " + where + ", publishing under " + p->settings.topicPrefix + "/.");
        p->wake.notify_one();
    }
    static void onDisconnect(Impl* p, int rc) {
        std::lock_guard<std::mutex> g(p->mutex);
        const bool was = p->isConnected;
        p->isConnected = false;
        p->inFlight = 0;
        if (p->stopping) return;
        // A broker that refused has answered: its next refusal is not silence (the library's
        // retries back off to 30 s, longer than the wait for an answer). Otherwise the next
        // connect waits for its answer afresh.
        const bool refused = p->state.rfind("refused", 0) == 0 || p->state.rfind("TLS failed", 0) == 0;
        p->answerAwaited = !refused;
        p->silenceSaid = false;
        p->waitingSince = std::chrono::steady_clock::now();
        p->wake.notify_one();
        // A refusal stays what the operator sees until a connection succeeds; a try that
        // never got through is no loss to report.
        if (refused || !was) return;
        p->state = "connecting";
        p->say("Broker: connection to " + p->settings.host + ":" + std::to_string(p->settings.port) + " lost (" +
               mosquitto_strerror(rc) + "); reconnecting.");
    }
    static void onPublish(Impl* p, int) {
        std::lock_guard<std::mutex> g(p->mutex);
        if (p->inFlight > 0) --p->inFlight;
        p->wake.notify_one();
    }
};

bool BrokerOutput::available() { return true; }

BrokerOutput::BrokerOutput(BrokerSettings settings, std::function<void(const std::string&)> debug)
    : m_impl(std::make_unique<Impl>()) {
    Impl& p = *m_impl;
    p.settings = std::move(settings);
    p.debug = std::move(debug);
    if (!p.settings.enabled) return;
    library();
    // Brokers drop the older of two connections with one id: two Pitwires must not share one.
    const std::string id =
        p.settings.clientId.empty() ? "pitwire-" + std::to_string(std::random_device()() % 100000000u) : p.settings.clientId;
    p.gate = new Impl::Gate;
    p.gate->impl = &p;
    p.mosq = mosquitto_new(id.c_str(), true, p.gate);
    if (!p.mosq) {
        delete p.gate;
        p.gate = nullptr;
        p.state = "error: the MQTT client could not be made";
        p.say("Broker: the MQTT client could not be made; the broker output is off.");
        return;
    }
    mosquitto_connect_callback_set(p.mosq, &Impl::through<&Impl::onConnect>);
    mosquitto_disconnect_callback_set(p.mosq, &Impl::through<&Impl::onDisconnect>);
    mosquitto_publish_callback_set(p.mosq, &Impl::through<&Impl::onPublish>);
    mosquitto_log_callback_set(p.mosq, &Impl::throughLog);
    // The loop runs on the output's own thread (Impl::network), publishes come from others.
    mosquitto_threaded_set(p.mosq, true);
    mosquitto_reconnect_delay_set(p.mosq, 1, 30, true);
    // Small messages go at once: Nagle's wait for an acknowledgement would hold every line
    // after the first for the peer's delayed-ACK time.
    mosquitto_int_option(p.mosq, MOSQ_OPT_TCP_NODELAY, 1);
    if (!p.settings.user.empty()) {
        std::string password, why;
        if (!p.settings.passwordFile.empty()) {
            if (const auto read = readPassword(p.settings.passwordFile, &why))
                password = *read;
            else
                p.say("Broker: cannot read the password file " + p.settings.passwordFile + " (" + why +
                      "); logging in as " + p.settings.user + " without a password.");
        }
        mosquitto_username_pw_set(p.mosq, p.settings.user.c_str(), password.empty() ? nullptr : password.c_str());
    }
    if (!p.settings.caFile.empty()) {
        const int rc = mosquitto_tls_set(p.mosq, p.settings.caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS) p.say(std::string("Broker: TLS cannot be set up (") + mosquitto_strerror(rc) + ").");
    }
    p.state = "connecting";
    p.waitingSince = std::chrono::steady_clock::now();
    const int rc = mosquitto_connect_async(p.mosq, p.settings.host.c_str(), p.settings.port, 30);
    // (a handshake that failed at once has been said, with its reason, by the library's log)
    const bool tlsSaid = [&] {
        std::lock_guard<std::mutex> g(p.mutex);
        return !p.tlsFault.empty();
    }();
    if (rc != MOSQ_ERR_SUCCESS && !tlsSaid)
        p.say("Broker: cannot reach " + p.settings.host + ":" + std::to_string(p.settings.port) + " (" +
              mosquitto_strerror(rc) + "); retrying.");
    // The network thread connects, reconnects and writes; the worker feeds it.
    p.gate->network = std::thread(&Impl::network, p.mosq, p.gate);
    p.worker = std::thread([&p] { p.run(); });
}

BrokerOutput::~BrokerOutput() {
    Impl& p = *m_impl;
    {
        std::lock_guard<std::mutex> g(p.mutex);
        p.stopping = true;
        p.wake.notify_all();
    }
    if (p.worker.joinable()) p.worker.join();
    if (!p.mosq) return;
    {
        std::lock_guard<std::mutex> g(p.gate->mutex);
        p.gate->impl = nullptr;
        p.gate->closing = true;
        p.gate->closed.notify_all();
    }
    // The network thread is asked to end and joined, never cancelled: a cancelled thread
    // can leave the library's locks held. Disconnecting ends its loop at once, but a connect
    // in progress only ends when the system gives up on it, so the close waits a moment and
    // otherwise leaves the ending (and the client) to a thread of its own.
    mosquitto_disconnect(p.mosq);
    auto ended = std::make_shared<std::promise<void>>();
    std::future<void> done = ended->get_future();
    std::thread([mosq = p.mosq, gate = p.gate, ended] {
        if (gate->network.joinable()) gate->network.join();
        mosquitto_destroy(mosq);
        delete gate;
        ended->set_value();
    }).detach();
    done.wait_for(std::chrono::seconds(3));
}

std::string BrokerOutput::stateText() const {
    std::lock_guard<std::mutex> g(m_impl->mutex);
    return m_impl->state;
}

bool BrokerOutput::connected() const {
    std::lock_guard<std::mutex> g(m_impl->mutex);
    return m_impl->isConnected;
}

void BrokerOutput::setUtf8(bool on) {
    std::lock_guard<std::mutex> g(m_impl->mutex);
    m_impl->utf8 = on;
}

BrokerOutput::Stats BrokerOutput::stats() const {
    std::lock_guard<std::mutex> g(m_impl->mutex);
    Stats s = m_impl->stats;
    s.queued = m_impl->live.size();
    s.queuedBytes = m_impl->liveBytes;
    return s;
}

bool BrokerOutput::active() const { return m_impl->mosq != nullptr; }

void BrokerOutput::line(feeds::FeedId feed, std::string_view text) {
    if (!active() || text.empty()) return;
    bool utf8;
    {
        std::lock_guard<std::mutex> g(m_impl->mutex);
        utf8 = m_impl->utf8;
    }
    m_impl->queueLive(m_impl->topic(feeds::feedRow(feed).topic),
                      utf8 ? std::string(text) : util::utf8ToCp1252(text));
}

void BrokerOutput::crossing(int32_t carIdx, const model::TCarInfo& car, const model::TSessionInfo& s, double lapSeconds) {
    if (!active()) return;
    m_impl->queueLive(m_impl->topic("events/crossing"), crossingJson(carIdx, car, s, lapSeconds));
}

void BrokerOutput::results(const results::Classification& c) {
    if (active()) m_impl->setRetained(m_impl->topic("state/results"), dump(resultsDoc(c)));
}

void BrokerOutput::live(const std::string& session, double sessionTime, const std::vector<LiveCar>& cars) {
    if (!active()) return;
    Json places = Json::array();
    for (const LiveCar& c : cars)
        places.push_back(Json::array({c.car, jsonNumber(std::round(c.lapFraction * 10000) / 10000), c.pitRoad, c.service}));
    std::string where = dump(places);
    {
        std::lock_guard<std::mutex> g(m_impl->liveMutex);
        if (where == m_impl->lastLive) return; // (nothing moved)
        m_impl->lastLive = where;
    }
    const Json doc = {{"session", session}, {"sessionTime", jsonNumber(sessionTime)}, {"cars", std::move(places)}};
    m_impl->setRetained(m_impl->topic("state/live"), dump(doc));
}

void BrokerOutput::trackShape(const std::string& doc) {
    if (active()) m_impl->setRetained(m_impl->topic("state/track"), doc);
}

void BrokerOutput::raceEvent(const racelog::RaceEvent& e) {
    if (active()) m_impl->queueLive(m_impl->topic("events/race"), dump(eventDoc(e)));
}

void BrokerOutput::competitor(int32_t carIdx, const model::TCarInfo& car) {
    if (active()) m_impl->setRetained(m_impl->carTopic("competitor", carIdx), competitorJson(carIdx, car));
}

void BrokerOutput::position(int32_t carIdx, const model::TCarInfo& car, int32_t classPosition) {
    if (active()) m_impl->setRetained(m_impl->carTopic("position", carIdx), positionJson(carIdx, car, classPosition));
}

void BrokerOutput::session(const model::ScoringModel& m) {
    if (active()) m_impl->setRetained(m_impl->topic("state/session"), sessionJson(m));
}

void BrokerOutput::heartbeat(const model::TSessionInfo& s) {
    if (active()) m_impl->setRetained(m_impl->topic("state/heartbeat"), heartbeatJson(s));
}

void BrokerOutput::keepCars(const std::vector<int32_t>& cars) {
    if (!active()) return;
    std::set<std::string> keep;
    for (int32_t c : cars) {
        keep.insert(m_impl->carTopic("competitor", c));
        keep.insert(m_impl->carTopic("position", c));
    }
    const std::string carPrefix = m_impl->settings.topicPrefix + "/state/";
    std::lock_guard<std::mutex> g(m_impl->mutex);
    for (auto& [t, payload] : m_impl->retained) {
        const bool carTopic = t.compare(0, carPrefix.size() + 11, carPrefix + "competitor/") == 0 ||
                              t.compare(0, carPrefix.size() + 9, carPrefix + "position/") == 0;
        if (carTopic && !payload.empty() && !keep.count(t)) {
            payload.clear(); // an empty retained message withdraws it from the broker
            m_impl->dirty.insert(t);
        }
    }
    m_impl->wake.notify_one();
}

void BrokerOutput::clearState() {
    if (!active()) return;
    {
        std::lock_guard<std::mutex> g(m_impl->liveMutex);
        m_impl->lastLive.clear();
    }
    std::lock_guard<std::mutex> g(m_impl->mutex);
    for (auto& [t, payload] : m_impl->retained) {
        if (payload.empty()) continue;
        payload.clear();
        m_impl->dirty.insert(t);
    }
    m_impl->wake.notify_one();
}

} // namespace pitwire::broker
