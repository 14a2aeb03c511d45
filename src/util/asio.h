#pragma once
// Boost.Asio (header-only, from Debian's libboost-dev; the same headers serve the MinGW-w64
// build), called by its short name everywhere in the program. Its error codes are Boost's:
// boost::system::error_code.
namespace boost::asio {}
namespace asio = boost::asio;
