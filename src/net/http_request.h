// A small HTTP/1.1 client for the UPnP exchanges: one request, one bounded
// response, one deadline over connect, write and read. Boost.Beast is in
// this header, so only the UPnP code and its tests include it.
#pragma once

#include <utility>  // before awaitable.hpp, which uses std::exchange

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace boost::asio {
class io_context;
}

namespace tulvo::net {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

inline constexpr size_t httpHeaderLimit = 8192;
inline constexpr size_t httpBodyLimit = 1024 * 1024;

// Sends the request to host:port (adding Host, Connection: close and the body
// length) and yields the status code and body. localAddress, when given,
// receives our address on the connection. Throws on every failure: name
// resolution, connection, the deadline, write, read, an unreadable response,
// or a header or body over its limit.
boost::asio::awaitable<std::pair<unsigned, std::string>> httpRequest(boost::asio::io_context& io, std::string host,
                                                                     std::string port, HttpRequest request,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::string* localAddress = nullptr);

}  // namespace tulvo::net
