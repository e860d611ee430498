// Registers the test's own process as listening on a port, as the RPC server
// does when it opens its listeners, for as long as the object lives: the
// process's requests then treat the port as its own RPC interface.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <vector>

#include "fetch/own_listeners.h"

namespace tulvo::test {

class OwnListener {
public:
    // On 127.0.0.1 and ::1, or on 0.0.0.0 and :: for every address.
    explicit OwnListener(int port, bool everyAddress = false)
    {
        sockaddr_storage v4{};
        auto* in4 = reinterpret_cast<sockaddr_in*>(&v4);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(static_cast<uint16_t>(port));
        in4->sin_addr.s_addr = htonl(everyAddress ? INADDR_ANY : INADDR_LOOPBACK);
        sockaddr_storage v6{};
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&v6);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        in6->sin6_addr = everyAddress ? in6addr_any : in6addr_loopback;
        addresses_ = {v4, v6};
        for (const sockaddr_storage& address : addresses_)
            fetch::addOwnListener(reinterpret_cast<const sockaddr*>(&address));
    }
    ~OwnListener()
    {
        for (const sockaddr_storage& address : addresses_)
            fetch::removeOwnListener(reinterpret_cast<const sockaddr*>(&address));
    }
    OwnListener(const OwnListener&) = delete;
    OwnListener& operator=(const OwnListener&) = delete;

private:
    std::vector<sockaddr_storage> addresses_;
};

}  // namespace tulvo::test
