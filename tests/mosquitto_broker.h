#pragma once
// A real Mosquitto broker on loopback ports of the test's own (MQTT and WebSockets), and a
// subscriber that keeps every message it gets.
#include <mosquitto.h>

#include <signal.h>

#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "wait.h"

namespace pitwire::test {

// A port for a listener that cannot be told to take any free one (Mosquitto's port 0 means
// a local socket): chosen at random outside the range the system hands out for port 0 and
// for outgoing connections, so no other test's listener or client holds it by chance; a
// broker that still finds it taken is started again on another (see start()).
inline uint16_t portOutsideEphemeralRange() {
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    static std::mt19937 rng(std::random_device{}());
    // Below the range when there is room, else above it.
    if (low > 12000) return static_cast<uint16_t>(std::uniform_int_distribution<int>(10000, low - 1)(rng));
    return static_cast<uint16_t>(std::uniform_int_distribution<int>(high + 1, 65535)(rng));
}

class MosquittoBroker {
public:
    // extraConfig: lines for the MQTT listener, for example "allow_anonymous false".
    explicit MosquittoBroker(const std::string& dir, std::string extraConfig = "allow_anonymous true\n")
        : m_dir(dir), m_extra(std::move(extraConfig)) {}
    ~MosquittoBroker() { stop(); }
    uint16_t port() const { return m_port; }
    uint16_t wsPort() const { return m_wsPort; }
    pid_t pid() const { return m_process.pid(); }
    // What it has logged (connections, refusals).
    std::string log() const { return m_process.output(); }
    // Starts it; again on the ports it had (a restart), or on new ones the first time. A
    // broker that cannot listen ends at once, and is tried again on other ports.
    bool start() {
        for (int attempt = 0; attempt < 8; ++attempt) {
            const bool restart = m_port != 0;
            if (!restart) {
                m_port = portOutsideEphemeralRange();
                do m_wsPort = portOutsideEphemeralRange();
                while (m_wsPort == m_port);
            }
            const std::string conf = m_dir + "/mosquitto.conf";
            std::ofstream(conf) << "per_listener_settings true\nlistener " << m_port << " 127.0.0.1\n" << m_extra
                                << "listener " << m_wsPort << " 127.0.0.1\nprotocol websockets\nallow_anonymous true\n"
                                << "log_dest stderr\nlog_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
            m_process.start({"/usr/sbin/mosquitto", "-c", conf}, m_dir + "/mosquitto.log");
            // Up once it says it runs; a port taken makes it end first.
            if (m_process.waitForOutput(" running", 10000)) return true;
            stop();
            if (restart) return false;
            m_port = 0;
        }
        return false;
    }
    void stop() {
        if (!m_process.running()) return;
        m_process.signal(SIGTERM);
        m_process.wait();
    }

private:
    std::string m_dir, m_extra;
    uint16_t m_port = 0, m_wsPort = 0;
    ChildProcess m_process;
};

class Subscriber {
public:
    struct Message {
        std::string topic, payload;
        bool retained;
    };
    // With a marker, it subscribes to the marker's topic right after the pattern: the broker
    // sends a subscription's retained messages before it reads the next request, so once
    // the marker's own retained message has come (markerSeen), every retained message of
    // the pattern has come before it.
    // With a CA file, over TLS, the broker checked against it.
    Subscriber(uint16_t port, const std::string& pattern, std::string marker = {}, const std::string& caFile = {})
        : m_pattern(pattern), m_marker(std::move(marker)) {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(nullptr, true, this);
        if (!caFile.empty()) mosquitto_tls_set(m_mosq, caFile.c_str(), nullptr, nullptr, nullptr, nullptr);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* m, void* self, int rc) {
            auto* s = static_cast<Subscriber*>(self);
            if (rc != 0) return;
            mosquitto_subscribe(m, nullptr, s->m_pattern.c_str(), 0);
            if (!s->m_marker.empty()) mosquitto_subscribe(m, nullptr, s->m_marker.c_str(), 0);
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> g(s->m_mutex);
            s->m_subscribed = true;
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> g(s->m_mutex);
            if (!s->m_marker.empty() && s->m_marker == msg->topic) {
                s->m_markerSeen = true;
                return;
            }
            s->m_got.push_back({msg->topic, std::string(static_cast<const char*>(msg->payload),
                                                       static_cast<size_t>(msg->payloadlen)),
                                msg->retain});
        });
        mosquitto_connect(m_mosq, "127.0.0.1", port, 30);
        mosquitto_loop_start(m_mosq);
    }
    ~Subscriber() {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, true);
        mosquitto_destroy(m_mosq);
    }
    bool subscribed() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_subscribed;
    }
    bool markerSeen() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_markerSeen;
    }
    // A retained message of the test's own (a marker for later subscribers); waits until
    // the broker has it.
    bool publishRetained(const std::string& topic, const std::string& payload) {
        int mid = 0;
        if (mosquitto_publish(m_mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, true) !=
            MOSQ_ERR_SUCCESS)
            return false;
        return true;
    }
    std::vector<Message> got() const {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got;
    }
    // Payloads on one topic, in order.
    std::vector<std::string> on(const std::string& topic) const {
        std::vector<std::string> out;
        for (const Message& m : got())
            if (m.topic == topic) out.push_back(m.payload);
        return out;
    }

private:
    std::string m_pattern, m_marker;
    mosquitto* m_mosq = nullptr;
    mutable std::mutex m_mutex;
    bool m_subscribed = false, m_markerSeen = false;
    std::vector<Message> m_got;
};

} // namespace pitwire::test
