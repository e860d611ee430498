// Where this process listens for its RPC clients, and the one check every
// outgoing request makes against it. A server that redirects a download
// there, or a Metalink document, playlist or manifest that names it, would
// otherwise have the program call its own RPC interface with the user's
// rights: the GET form runs a method from the URL alone. The RPC server
// registers each listener it opens; the curl layers of HTTP downloads, URL
// probes and media fetches ask before every connection. Safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct sockaddr;

namespace tulvo::fetch {

// A listener opened on `address` (IPv4 or IPv6, port included); withdrawn
// again with the same address.
void addOwnListener(const sockaddr* address);
void removeOwnListener(const sockaddr* address);

// Whether a connection to `address` would reach one of the listeners: their
// port on any loopback or unspecified address, and on every address of this
// machine for a listener on all addresses.
bool reachesOwnListener(const sockaddr* address);

// The same judged from a URL's host and port alone (an address literal or a
// "localhost" name; other names count as elsewhere): what can be known when
// a proxy makes the connection.
bool urlNamesOwnListener(std::string_view url);

// The error text of a refused request.
std::string ownListenerRefusal(std::string_view url);

}  // namespace tulvo::fetch
