/*
 * Builds a feed switch's caption from its table row and the client count.
 */
#include "feeds/feed_table.h"

namespace pitwire::feeds {

std::string countedCaption(FeedId f, int clients) {
    return std::string(feedRow(f).countCaption) + " (" + std::to_string(clients) + ")";
}

} // namespace pitwire::feeds
