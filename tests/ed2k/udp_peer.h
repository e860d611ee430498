// A scripted UDP peer on loopback for the Kad tests: the node sends to its
// port, and poll() collects what arrived without blocking.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tulvo::ed2k {

struct UdpPeer {
    explicit UdpPeer(boost::asio::io_context& io, const char* address = "127.0.0.1")
        : socket(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(address), 0))
    {
        socket.non_blocking(true);
    }
    uint16_t port() const { return socket.local_endpoint().port(); }
    void poll()
    {
        std::string buffer(65536, '\0');
        boost::system::error_code ec;
        for (;;) {
            boost::asio::ip::udp::endpoint from;
            const size_t n = socket.receive_from(boost::asio::buffer(buffer), from, 0, ec);
            if (ec)
                return;
            received.push_back(buffer.substr(0, n));
        }
    }
    boost::asio::ip::udp::socket socket;
    std::vector<std::string> received;
};

}  // namespace tulvo::ed2k
