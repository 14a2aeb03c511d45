/*
 * Maps an error code to a short text in steps: the fixed table, then the system-wide file limit,
 * then the host's own message, or the bare number where that message says nothing. The first match
 * wins, so a table text hides the host's wording.
 */
#include "feeds/net_errors.h"

#include <boost/asio/error.hpp>

#include "util/asio.h"

namespace pitwire::feeds {

std::string errorText(const boost::system::error_code& ec) {
    static const struct {
        boost::system::error_code code;
        const char* text;
    } known[] = {
        {asio::error::address_in_use, "port in use"},
        {asio::error::access_denied, "permission denied"},
        {asio::error::no_descriptors, "too many open files"},
        {asio::error::no_buffer_space, "no buffer space"},
        {asio::error::no_memory, "out of memory"},
        {asio::error::connection_reset, "connection reset"},
        {asio::error::connection_aborted, "connection aborted"},
        {asio::error::broken_pipe, "connection closed"},
        {asio::error::timed_out, "timed out"},
        {asio::error::network_down, "network down"},
        {asio::error::host_unreachable, "host unreachable"},
    };
    for (const auto& k : known)
        if (ec == k.code) return k.text;
    // Asio has no named code for this one, so it is compared as a portable condition;
    // no_descriptors in the table is the per-process limit.
    if (ec == std::errc::too_many_files_open_in_system) return "too many open files in the system";
    const std::string m = ec.message();
    // A host without a text of its own says only its category ("asio.system error").
    if (m.empty() || m.find(" error") == m.size() - 6) return "error " + std::to_string(ec.value());
    return m;
}

} // namespace pitwire::feeds
