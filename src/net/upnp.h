// The UPnP Internet Gateway Device exchanges the port mapper needs: the SSDP
// search for device descriptions, the scan of a description for its
// WANIPConnection or WANPPPConnection service, and the SOAP control requests.
// Every answer comes from whatever host on the network sends it, so nothing
// here follows a URL to a host other than the one that answered the search.
// The HTTP client under them is net/http_request.h (Boost.Beast stays there).
#pragma once

#include <utility>  // before awaitable.hpp, which uses std::exchange

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace tulvo::net {

// The parts of an "http://" URL.
struct HttpLocation {
    std::string host;
    std::string port = "80";
    std::string path = "/";
};

// The WAN connection service of a gateway: where to send SOAP requests and
// as which service.
struct Gateway {
    std::string host;  // host of the control URL, equal to the description's host
    std::string port;  // decimal text; "80" when the URL names none
    std::string controlPath;  // request target of SOAP requests; begins with "/"
    std::string serviceType;  // as found, e.g. "urn:schemas-upnp-org:service:WANIPConnection:1"
    std::string localAddress;  // our address on the connection that read the description
};

inline constexpr std::string_view addPortMappingAction = "AddPortMapping";
inline constexpr std::string_view deletePortMappingAction = "DeletePortMapping";
inline constexpr std::string_view getExternalIPAddressAction = "GetExternalIPAddress";

// Searches for gateways: M-SEARCH from every interface address for the
// three IGD search targets, listening 3 s, or until 300 ms after the last
// answer. Yields the locations in order of first arrival, without
// duplicates, and only those whose host is the literal IPv4 address the
// answer came from. Throws only when the socket cannot be opened or bound
// or the host name cannot be read.
boost::asio::awaitable<std::vector<std::string>> discover(boost::asio::io_context& io);

// Reads the device description at the location and picks its service;
// nothing when the fetch fails (logged at debug level) or no usable service
// is described.
boost::asio::awaitable<std::optional<Gateway>> fetchGateway(boost::asio::io_context& io, std::string location);

// Sends one SOAP action to the gateway and yields the response body, whatever
// its status. status becomes the HTTP status code, or stays 0 when no HTTP
// answer came (the failure is logged at debug level) or there is no gateway.
// arguments is the argument XML (addPortMappingArguments ...), its values
// already escaped.
boost::asio::awaitable<std::string> soapCall(boost::asio::io_context& io, std::optional<Gateway> gateway,
                                             std::string action, std::string arguments, int& status,
                                             std::chrono::milliseconds timeout);

// The argument XML of the actions (GetExternalIPAddress takes none), every
// value escaped. protocol is "TCP" or "UDP"; lease in seconds, 0 permanent.
std::string addPortMappingArguments(uint16_t port, std::string_view protocol, std::string_view localAddress,
                                    std::string_view description, uint32_t lease);
std::string deletePortMappingArguments(uint16_t port, std::string_view protocol);

// The SOAP request body of an action for the service type.
std::string soapEnvelope(std::string_view action, std::string_view serviceType, std::string_view arguments);

// The LOCATION header values of an SSDP answer (name in any case, blanks
// around name and value allowed); the status line and other headers play
// no part.
std::vector<std::string> ssdpLocations(std::string_view answer);

// Splits an "http://" URL (scheme in any case); nothing for other schemes or
// an empty host.
std::optional<HttpLocation> splitHttpUrl(std::string_view url);

// Whether an SSDP answer from sender (dotted IPv4) may name this location:
// its host must be that same literal address.
bool locationFromSender(std::string_view location, std::string_view sender);

// The first usable WANIPConnection service of the description, else the
// first usable WANPPPConnection service; localAddress stays empty. A service
// whose control URL leads to a host other than the location's, or whose
// type is not plain printable ASCII without quotes, is not usable.
std::optional<Gateway> parseDeviceDescription(std::string_view xml, std::string_view location);

// The trimmed text of the first element with this name (any namespace
// prefix, attributes skipped) at or after start; empty when there is none.
// closingTag, when given, receives the position of the element's "</".
std::string xmlElementText(std::string_view xml, std::string_view name, size_t start = 0,
                           size_t* closingTag = nullptr);

}  // namespace tulvo::net
