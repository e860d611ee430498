/*
 * Keeps one process-wide list of listening addresses and tells whether an outgoing connection
 * would land on one of them. Each sockaddr is first reduced to a Host, so that an IPv4 address and
 * its IPv6-mapped form compare equal. A mutex guards the list, and an atomic count beside it lets
 * the checks leave without the lock while the list is empty. The URL check turns the host text
 * into a sockaddr and ends in the same address check as a connection.
 */
#include "fetch/own_listeners.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core/text.h"
#include "core/uri.h"

namespace tulvo::fetch {

namespace {

// An address reduced to what decides where a connection lands: IPv4-mapped
// IPv6 is IPv4, the IPv6 scope is left out.
struct Host {
    int family = 0;  // AF_INET or AF_INET6; 0 for anything else
    // Zeroed, because equality compares all 16 bytes and IPv4 fills only the first 4.
    unsigned char bytes[16]{};
    // In host byte order, and left out of equality; code that cares about the port compares it
    // separately.
    uint16_t port = 0;

    bool operator==(const Host& other) const
    {
        return family == other.family && std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
    }
};

constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

Host hostOf(const sockaddr* address)
{
    Host host;
    if (address == nullptr)
        return host;
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        host.family = AF_INET;
        std::memcpy(host.bytes, &v4->sin_addr, 4);
        host.port = ntohs(v4->sin_port);
    } else if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        host.port = ntohs(v6->sin6_port);
        if (std::memcmp(v6->sin6_addr.s6_addr, kMappedPrefix, sizeof kMappedPrefix) == 0) {
            host.family = AF_INET;
            std::memcpy(host.bytes, v6->sin6_addr.s6_addr + 12, 4);
        } else {
            host.family = AF_INET6;
            std::memcpy(host.bytes, v6->sin6_addr.s6_addr, 16);
        }
    }
    return host;
}

bool isLoopback(const Host& host)
{
    if (host.family == AF_INET)
        return host.bytes[0] == 127;
    static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return host.family == AF_INET6 && std::memcmp(host.bytes, one, 16) == 0;
}

// 0.0.0.0 and :: reach this host on Linux.
bool isUnspecified(const Host& host)
{
    static constexpr unsigned char zero[16]{};
    const size_t length = host.family == AF_INET ? 4 : 16;
    return host.family != 0 && std::memcmp(host.bytes, zero, length) == 0;
}

bool isThisMachine(const Host& host)
{
    // Asked afresh on each call, so an address that came up later counts too. When the list cannot
    // be had, the answer is no.
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    bool own = false;
    for (const ifaddrs* entry = list; entry != nullptr && !own; entry = entry->ifa_next)
        own = entry->ifa_addr != nullptr && hostOf(entry->ifa_addr) == host;
    freeifaddrs(list);
    return own;
}

struct Listeners {
    std::mutex mutex;
    std::vector<Host> hosts;
    // Requests ask on every connection; most runs have no listener at all.
    std::atomic<size_t> count{0};
};

Listeners& listeners()
{
    static Listeners instance;
    return instance;
}

}  // namespace

void addOwnListener(const sockaddr* address)
{
    const Host host = hostOf(address);
    if (host.family == 0)
        return;
    Listeners& l = listeners();
    std::lock_guard lock(l.mutex);
    l.hosts.push_back(host);
    // Written under the mutex after each change, so it equals the list's size whenever the lock is
    // free.
    l.count = l.hosts.size();
}

void removeOwnListener(const sockaddr* address)
{
    const Host host = hostOf(address);
    Listeners& l = listeners();
    std::lock_guard lock(l.mutex);
    // Equality ignores the port, so it is compared here as well. One entry goes per call: an
    // address added twice must be removed twice.
    auto it = std::find_if(l.hosts.begin(), l.hosts.end(),
                           [&](const Host& h) { return h == host && h.port == host.port; });
    if (it != l.hosts.end())
        l.hosts.erase(it);
    l.count = l.hosts.size();
}

bool reachesOwnListener(const sockaddr* address)
{
    Listeners& l = listeners();
    if (l.count == 0)
        return false;
    const Host target = hostOf(address);
    if (target.family == 0)
        return false;
    bool portListened = false;
    bool everyAddress = false;
    {
        // The lock ends with this block, before any interfaces are listed.
        std::lock_guard lock(l.mutex);
        for (const Host& listener : l.hosts) {
            if (listener.port != target.port)
                continue;
            portListened = true;
            everyAddress = everyAddress || isUnspecified(listener);
        }
    }
    if (!portListened)
        return false;
    if (isLoopback(target) || isUnspecified(target))
        return true;
    return everyAddress && isThisMachine(target);
}

bool urlNamesOwnListener(std::string_view url)
{
    if (listeners().count == 0)
        return false;
    const std::optional<UriParts> parts = parseUri(url);
    if (!parts)
        return false;
    const std::optional<int64_t> port = parseUnsigned(parts->port);
    // Without the upper bound the cast to uint16_t below would wrap, and 72336 would pass as 6800.
    if (!port || *port <= 0 || *port > 65535)
        return false;
    std::string name = parts->host;
    // inet_pton takes IPv6 literals without brackets; the length test also keeps front and back
    // off an empty host.
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(*port));
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(*port));
    if (inet_pton(AF_INET6, name.c_str(), &v6.sin6_addr) == 1)
        return reachesOwnListener(reinterpret_cast<const sockaddr*>(&v6));
    if (inet_pton(AF_INET, name.c_str(), &v4.sin_addr) == 1)
        return reachesOwnListener(reinterpret_cast<const sockaddr*>(&v4));
    // These names stand for loopback without a lookup, with or without the closing dot, and are
    // checked as 127.0.0.1. Any other name gives false.
    const std::string lower = toLower(name);
    if (lower == "localhost" || lower == "localhost." || lower.ends_with(".localhost")
        || lower.ends_with(".localhost.")) {
        v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return reachesOwnListener(reinterpret_cast<const sockaddr*>(&v4));
    }
    return false;
}

std::string ownListenerRefusal(std::string_view url)
{
    return "Refused a request to this program's own RPC interface: " + redactUri(url);
}

}  // namespace tulvo::fetch
