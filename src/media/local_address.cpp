#include "media/local_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fetch/own_listeners.h"

namespace tulvo::media {

namespace {

struct Ipv4Range {
    uint32_t network;
    int prefix;
    AddressScope scope;
};

// Walked in order; the first match decides.
constexpr Ipv4Range kIpv4Ranges[] = {
    {0x00000000, 8, AddressScope::Unspecified},  // 0.0.0.0/8 reaches this host on Linux
    {0x7f000000, 8, AddressScope::Loopback},
    {0x0a000000, 8, AddressScope::Private},
    {0xac100000, 12, AddressScope::Private},
    {0xc0a80000, 16, AddressScope::Private},
    {0x64400000, 10, AddressScope::Private},  // carrier-grade NAT, the provider's side of the user's network
    {0xa9fe0000, 16, AddressScope::LinkLocal},
};

AddressScope ipv4Scope(uint32_t address)
{
    for (const Ipv4Range& range : kIpv4Ranges) {
        const uint32_t mask = range.prefix == 0 ? 0 : ~uint32_t{0} << (32 - range.prefix);
        if ((address & mask) == range.network)
            return range.scope;
    }
    return AddressScope::Public;
}

AddressScope ipv6Scope(const in6_addr& address)
{
    const unsigned char* b = address.s6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        uint32_t v4 = (uint32_t{b[12]} << 24) | (uint32_t{b[13]} << 16) | (uint32_t{b[14]} << 8) | b[15];
        return ipv4Scope(v4);
    }
    if (IN6_IS_ADDR_UNSPECIFIED(&address))
        return AddressScope::Unspecified;
    if (IN6_IS_ADDR_LOOPBACK(&address))
        return AddressScope::Loopback;
    if ((b[0] & 0xfe) == 0xfc)  // fc00::/7 unique local
        return AddressScope::Private;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)  // fec0::/10 site-local, deprecated but still routed
        return AddressScope::Private;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // fe80::/10
        return AddressScope::LinkLocal;
    return AddressScope::Public;
}

bool endsWith(const std::string& text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

AddressScope addressScope(const sockaddr* address)
{
    if (address == nullptr)
        return AddressScope::Public;
    if (address->sa_family == AF_INET)
        return ipv4Scope(ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr));
    if (address->sa_family == AF_INET6)
        return ipv6Scope(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return AddressScope::Public;
}

bool isLocalScope(AddressScope scope)
{
    return scope != AddressScope::Public;
}

bool isLocalHost(const std::string& host)
{
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (name.empty())
        return false;
    if (name == "localhost" || endsWith(name, ".localhost") || endsWith(name, ".localhost."))
        return true;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* results = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &results) != 0)
        return false;  // an unknown name counts as public: the stricter rule
    bool local = false;
    for (const addrinfo* entry = results; entry != nullptr && !local; entry = entry->ai_next)
        local = isLocalScope(addressScope(entry->ai_addr));
    freeaddrinfo(results);
    return local;
}

bool refusesConnection(const ConnectionRule& rule, const sockaddr* address)
{
    if (fetch::reachesOwnListener(address))
        return true;
    return isLocalScope(addressScope(address)) && !rule.sourceIsLocal;
}

}  // namespace tulvo::media
