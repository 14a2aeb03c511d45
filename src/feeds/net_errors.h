#pragma once
// Short texts of the socket errors an operator meets (a port taken, no descriptor left),
// the same on every host: the system's own text is not always there (Wine has none for
// some Winsock errors) and varies from one host to another.
#include <boost/system/error_code.hpp>

#include <string>

namespace pitwire::feeds {

std::string errorText(const boost::system::error_code& ec);

} // namespace pitwire::feeds
