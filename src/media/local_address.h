// Which addresses a media transfer may connect to. A manifest, playlist or
// redirect can name any address, including this program's own RPC port on
// loopback, where a plain GET would run a method; and a public presentation
// must not make the program probe the user's own network.
#pragma once

#include <string>

struct sockaddr;

namespace tulvo::media {

enum class AddressScope { Public, Loopback, Private, LinkLocal, Unspecified };

// The scope of an IPv4 or IPv6 socket address (IPv4-mapped IPv6 read as
// IPv4); anything else is Public.
AddressScope addressScope(const sockaddr* address);

// Loopback, private, link-local or unspecified: reaching the user's machine or network.
bool isLocalScope(AddressScope scope);

// Whether the source's host names such an address: "localhost" and its
// sub-domains, a local IP literal, or a name that resolves to one.
bool isLocalHost(const std::string& host);

struct ConnectionRule {
    bool sourceIsLocal = false;  // a local source may use local addresses
};

// True when a connection to `address` must not be made: one that reaches
// this program's own RPC listeners, or any local address for a task whose
// source is not local.
bool refusesConnection(const ConnectionRule& rule, const sockaddr* address);

}  // namespace tulvo::media
