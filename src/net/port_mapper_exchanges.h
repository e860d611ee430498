// What the port mapper sends to and hears from a gateway, as one object the
// mapper owns: by default the real SSDP search, description fetch and SOAP
// requests; a test puts a scripted gateway in their place. Only the mapper
// and its tests include this (it brings asio's coroutines).
#pragma once

#include <utility>  // before awaitable.hpp, which uses std::exchange

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/port_mapper.h"
#include "net/upnp.h"

namespace tulvo::net {

struct PortMapper::Exchanges {
    virtual ~Exchanges() = default;
    virtual boost::asio::awaitable<std::vector<std::string>> discover(boost::asio::io_context& io);
    virtual boost::asio::awaitable<std::optional<Gateway>> fetchGateway(boost::asio::io_context& io,
                                                                        std::string location);
    // status: the HTTP status, 0 when no HTTP answer came.
    virtual boost::asio::awaitable<std::string> soapCall(boost::asio::io_context& io,
                                                         std::optional<Gateway> gateway, std::string action,
                                                         std::string arguments, int& status,
                                                         std::chrono::milliseconds timeout);
};

}  // namespace tulvo::net
