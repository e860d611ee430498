#include "net/http_request.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>


namespace tulvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

asio::awaitable<std::pair<unsigned, std::string>> httpRequest(asio::io_context& io, std::string host,
                                                              std::string port, HttpRequest request,
                                                              std::chrono::milliseconds timeout,
                                                              std::string* localAddress)
{
    tcp::resolver resolver(io);
    beast::tcp_stream stream(io);
    // The resolver cannot be cut off, but its time counts against the
    // deadline, which then covers connecting, writing and reading.
    stream.expires_after(timeout);
    const auto endpoints = co_await resolver.async_resolve(host, port, asio::use_awaitable);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    if (localAddress)
        *localAddress = stream.socket().local_endpoint().address().to_string();

    request.set(http::field::host, host + ":" + port);
    request.set(http::field::connection, "close");
    request.prepare_payload();
    co_await http::async_write(stream, request, asio::use_awaitable);

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.header_limit(httpHeaderLimit);
    parser.body_limit(httpBodyLimit);
    // The header first: reading it alone checks a Content-Length against the
    // body limit, which Beast 1.74 skips when header and body come together.
    co_await http::async_read_header(stream, buffer, parser, asio::use_awaitable);
    co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
    http::response<http::string_body> response = parser.release();
    co_return std::pair<unsigned, std::string>(response.result_int(), std::move(response.body()));
}

}  // namespace tulvo::net
