#pragma once
// A real Mosquitto broker on loopback ports of the test's own (MQTT and WebSockets), and a
// subscriber that keeps every message it gets.
#include <mosquitto.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "wait.h"

extern char** environ;

namespace pitwire::test {

inline uint16_t freeLoopbackPort() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

class MosquittoBroker {
public:
    // extraConfig: lines for the MQTT listener, for example "allow_anonymous false".
    explicit MosquittoBroker(const std::string& dir, std::string extraConfig = "allow_anonymous true\n")
        : m_dir(dir), m_extra(std::move(extraConfig)), m_port(freeLoopbackPort()), m_wsPort(freeLoopbackPort()) {}
    ~MosquittoBroker() { stop(); }
    uint16_t port() const { return m_port; }
    uint16_t wsPort() const { return m_wsPort; }
    bool start() {
        const std::string conf = m_dir + "/mosquitto.conf";
        std::ofstream(conf) << "per_listener_settings true\nlistener " << m_port << " 127.0.0.1\n" << m_extra << "listener "
                            << m_wsPort << " 127.0.0.1\nprotocol websockets\nallow_anonymous true\n";
        std::vector<std::string> args{"/usr/sbin/mosquitto", "-c", conf};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, (m_dir + "/mosquitto.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        const bool ok = ::posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
        posix_spawn_file_actions_destroy(&fa);
        if (!ok) return false;
        return waitUntil([&] {
            asio::io_context io;
            asio::ip::tcp::socket s(io);
            asio::error_code ec;
            s.connect({asio::ip::address_v4::loopback(), m_port}, ec);
            return !ec;
        });
    }
    void stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        int st = 0;
        ::waitpid(m_pid, &st, 0);
        m_pid = -1;
    }

private:
    std::string m_dir, m_extra;
    uint16_t m_port, m_wsPort;
    pid_t m_pid = -1;
};

class Subscriber {
public:
    struct Message {
        std::string topic, payload;
        bool retained;
    };
    Subscriber(uint16_t port, const std::string& pattern) : m_pattern(pattern) {
        mosquitto_lib_init();
        m_mosq = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(m_mosq, [](mosquitto* m, void* self, int rc) {
            if (rc == 0) mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->m_pattern.c_str(), 0);
        });
        mosquitto_subscribe_callback_set(m_mosq, [](mosquitto*, void* self, int, int, const int*) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> g(s->m_mutex);
            s->m_subscribed = true;
        });
        mosquitto_message_callback_set(m_mosq, [](mosquitto*, void* self, const mosquitto_message* msg) {
            auto* s = static_cast<Subscriber*>(self);
            std::lock_guard<std::mutex> g(s->m_mutex);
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
    std::string m_pattern;
    mosquitto* m_mosq = nullptr;
    mutable std::mutex m_mutex;
    bool m_subscribed = false;
    std::vector<Message> m_got;
};

} // namespace pitwire::test
