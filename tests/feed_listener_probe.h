#pragma once
// What the tests look into in a feed listener, through its one friend.
#include "feeds/feed_listener.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace pitwire::feeds {

struct FeedListenerProbe {
    const FeedListener& l;
    // Accepts tried again after a pause for want of descriptors.
    int acceptRetries() const { return l.m_acceptRetries.load(); }
    // Clients whose sending side has been seen to end (half-closed ones kept).
    int endsOfStream() const { return l.m_endsOfStream.load(); }
    // Sends that left a rest for the system to take later (a client behind).
    int sendsLeftARest() const { return l.m_sendsLeftARest.load(); }
    // The most bytes one send has handed a client.
    size_t largestTurn() const { return l.m_largestTurn.load(); }
    // The bytes handed to the system for the client on peerPort, once none are on their way.
    std::optional<uint64_t> deliveredTo(uint16_t peerPort) const { return l.deliveredTo(peerPort); }
};

} // namespace pitwire::feeds
