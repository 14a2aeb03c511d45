#pragma once
// Many MQTT subscribers for the broker benchmarks: the library without threads of its own,
// their sockets polled together on a few threads of the benchmark's (each its share), every
// message handed to onMessage with the index of the subscriber that got it.
#include "wait.h"

#include <mosquitto.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pitwire::bench {

class MqttSubscribers {
public:
    using OnMessage = std::function<void(size_t subscriber, const mosquitto_message* message)>;

    // n subscribers on 127.0.0.1:port, each to every one of topics.
    MqttSubscribers(uint16_t port, size_t n, std::vector<std::string> topics, OnMessage onMessage, size_t threads = 1)
        : m_topics(std::move(topics)), m_onMessage(std::move(onMessage)) {
        mosquitto_lib_init();
        for (size_t i = 0; i < n; ++i) {
            auto c = std::make_unique<Client>(Client{this, i, nullptr});
            c->m = mosquitto_new(nullptr, true, c.get());
            mosquitto_subscribe_callback_set(c->m, [](mosquitto*, void* self, int, int, const int*) {
                ++static_cast<Client*>(self)->owner->m_subscribed;
            });
            mosquitto_message_callback_set(c->m, [](mosquitto*, void* self, const mosquitto_message* msg) {
                auto* client = static_cast<Client*>(self);
                client->owner->m_onMessage(client->index, msg);
            });
            bool ok = mosquitto_connect(c->m, "127.0.0.1", port, 60) == MOSQ_ERR_SUCCESS;
            for (const std::string& t : m_topics) ok = ok && mosquitto_subscribe(c->m, nullptr, t.c_str(), 0) == MOSQ_ERR_SUCCESS;
            m_failed = m_failed || !ok;
            m_clients.push_back(std::move(c));
        }
        const size_t per = (n + threads - 1) / std::max<size_t>(threads, 1);
        for (size_t from = 0; from < n; from += per) m_threads.emplace_back([this, from, to = std::min(n, from + per)] { loop(from, to); });
    }
    ~MqttSubscribers() {
        stop();
        for (auto& c : m_clients) {
            mosquitto_disconnect(c->m);
            mosquitto_loop_write(c->m, 1);
            mosquitto_destroy(c->m);
        }
    }
    // Waits until every subscription is acknowledged; false when one could not be asked for.
    bool waitSubscribed(int timeoutMs) {
        return !m_failed && test::waitUntil([&] { return m_subscribed.load() >= m_clients.size() * m_topics.size(); }, timeoutMs);
    }
    // Ends the reading: what the handler kept may then be looked at.
    void stop() {
        m_stop = true;
        for (auto& t : m_threads) t.join();
        m_threads.clear();
    }
    size_t size() const { return m_clients.size(); }

private:
    struct Client {
        MqttSubscribers* owner;
        size_t index;
        mosquitto* m;
    };
    void loop(size_t from, size_t to) {
        auto lastMisc = std::chrono::steady_clock::now();
        std::vector<pollfd> p(to - from);
        while (!m_stop) {
            for (size_t i = from; i < to; ++i)
                p[i - from] = {mosquitto_socket(m_clients[i]->m),
                               static_cast<short>(POLLIN | (mosquitto_want_write(m_clients[i]->m) ? POLLOUT : 0)), 0};
            if (::poll(p.data(), p.size(), 50) > 0)
                for (size_t i = from; i < to; ++i) {
                    if (p[i - from].revents & POLLIN) mosquitto_loop_read(m_clients[i]->m, 64);
                    if (p[i - from].revents & POLLOUT) mosquitto_loop_write(m_clients[i]->m, 64);
                }
            if (std::chrono::steady_clock::now() - lastMisc > std::chrono::seconds(1)) {
                for (size_t i = from; i < to; ++i) mosquitto_loop_misc(m_clients[i]->m);
                lastMisc = std::chrono::steady_clock::now();
            }
        }
    }
    std::vector<std::string> m_topics;
    OnMessage m_onMessage;
    std::vector<std::unique_ptr<Client>> m_clients;
    std::vector<std::thread> m_threads;
    std::atomic<size_t> m_subscribed{0};
    std::atomic<bool> m_stop{false};
    bool m_failed = false;
};

} // namespace pitwire::bench
