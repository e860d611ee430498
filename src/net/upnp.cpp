/*
 * Finds UPnP gateways on the local network and sends them port mapping requests over SOAP. The
 * three coroutines feed one another: discover yields description URLs, fetchGateway turns one of
 * them into a Gateway, and soapCall posts an action to that Gateway with arguments from the
 * builder functions. No state is kept here between calls; the Gateway value carries what a later
 * request needs. The host rule is held in two links: locationFromSender ties a location to the
 * address that answered, and serviceAt ties the control URL to the location's host.
 */
#include "net/upnp.h"

#include <algorithm>
#include <array>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include "core/log.h"
#include "core/text.h"
#include "net/http_request.h"

namespace tulvo::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view searchTargets[] = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

// Must stay above the MX value of 2 in the search datagram: a device may delay its answer by up to
// that many seconds.
constexpr auto searchTime = 3s;
constexpr auto searchTimeAfterAnswer = 300ms;
constexpr auto descriptionTimeout = 3000ms;

// The addresses to search from: the host name's IPv4 addresses outside
// loopback, after 0.0.0.0 (the system's choice of interface).
asio::awaitable<std::vector<asio::ip::address_v4>> searchInterfaces(asio::io_context& io)
{
    std::vector<asio::ip::address_v4> interfaces{asio::ip::address_v4::any()};
    const std::string hostName = asio::ip::host_name();
    tcp::resolver resolver(io);
    boost::system::error_code error;
    const auto results = co_await resolver.async_resolve(hostName, "", tcp::resolver::flags(),
                                                         asio::redirect_error(asio::use_awaitable, error));
    if (error)
        co_return interfaces;
    for (const auto& entry : results) {
        const auto address = entry.endpoint().address();
        if (!address.is_v4() || (address.to_v4().to_uint() >> 24) == 127)
            continue;
        // A repeated address would send all the searches from that interface a second time.
        if (std::find(interfaces.begin(), interfaces.end(), address.to_v4()) == interfaces.end())
            interfaces.push_back(address.to_v4());
    }
    co_return interfaces;
}

// The type goes into the SOAPAction header as it stands, where a quote or a
// line break would end the value or the header.
bool plainServiceType(std::string_view type)
{
    // Bytes from 0x80 up fail whether char is signed or not: as negative values they are below
    // 0x20, otherwise above 0x7e.
    return std::all_of(type.begin(), type.end(),
                       [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\''; });
}

// The service one control URL leads to, read against the description's
// URLBase or its location. Only a URL on the location's own host is taken:
// the description comes from whoever answered the search, and must not send
// our requests to any other host.
std::optional<Gateway> serviceAt(std::string_view xml, const HttpLocation& location, std::string_view locationText,
                                 const std::string& type, const std::string& control)
{
    Gateway service;
    if (const auto absolute = splitHttpUrl(control)) {
        service.host = absolute->host;
        service.port = absolute->port;
        service.controlPath = absolute->path;
    } else {
        // control must not be empty here, which parseDeviceDescription checks before the call. A
        // relative "ctl/IPConn" becomes "/ctl/IPConn"; the base lends its host and port but not
        // its path.
        service.controlPath = control.front() == '/' ? control : "/" + control;
        const std::string base = xmlElementText(xml, "URLBase");
        const auto baseLocation = base.empty() ? std::nullopt : splitHttpUrl(base);
        const HttpLocation& origin = baseLocation ? *baseLocation : location;
        service.host = origin.host;
        service.port = origin.port;
    }
    // Compared as text, ignoring case and without a name lookup, so a host name is refused even if
    // it stands for the location's address. The port may differ: a description read on port 5000
    // can name a control URL on port 5001.
    if (!iequals(service.host, location.host)) {
        log::debug("Port mapping: ignoring the control URL {} of {}: another host", control, locationText);
        return std::nullopt;
    }
    if (!plainServiceType(type)) {
        log::debug("Port mapping: ignoring a service of {}: its type is not plain text", locationText);
        return std::nullopt;
    }
    service.serviceType = type;
    return service;
}

}  // namespace

asio::awaitable<std::vector<std::string>> discover(asio::io_context& io)
{
    // Shared with the timer's handler, which may run after this coroutine
    // is gone; generation tells a handler whether it is still the armed one.
    struct Search {
        // Both members take the io_context of the coroutine, so the timer's handler and the
        // receive are served by the same loop.
        explicit Search(asio::io_context& io) : socket(io), timer(io) {}
        udp::socket socket;
        asio::steady_timer timer;
        unsigned generation = 0;
    };
    auto search = std::make_shared<Search>(io);
    search->socket.open(udp::v4());
    // Port 0 lets the system pick a free port. Devices answer to the port a search came from, so
    // the socket that sends must also be the one that listens.
    search->socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0));

    const udp::endpoint destination(asio::ip::make_address_v4("239.255.255.250"), 1900);
    boost::system::error_code error;
    for (const auto& interface : co_await searchInterfaces(io)) {
        // Errors here and from the send are not looked at: an interface that cannot multicast must
        // not end the search on the others.
        search->socket.set_option(asio::ip::multicast::outbound_interface(interface), error);
        for (const std::string_view target : searchTargets) {
            // A named string, because the send reads from its buffer while the coroutine is
            // suspended. The empty line at the end closes the header block.
            const std::string datagram = fmt::format(
                "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: {}\r\n\r\n",
                target);
            co_await search->socket.async_send_to(asio::buffer(datagram), destination,
                                                  asio::redirect_error(asio::use_awaitable, error));
        }
    }

    // The timer ends the listening by closing the socket, which ends the
    // pending receive.
    const auto arm = [search](std::chrono::steady_clock::time_point at) {
        // Setting a new expiry cancels the wait in progress, whose handler then gets an error. A
        // handler that was already queued as expired still comes with success, and that is the one
        // the generation has to stop.
        search->timer.expires_at(at);
        const unsigned generation = ++search->generation;
        search->timer.async_wait([search, generation](const boost::system::error_code& waitError) {
            if (!waitError && generation == search->generation) {
                boost::system::error_code ignored;
                search->socket.close(ignored);
            }
        });
    };
    // Armed after the last send, so the time spent on sending is not taken from the listening
    // time.
    arm(std::chrono::steady_clock::now() + searchTime);

    std::vector<std::string> locations;
    std::array<char, 2048> buffer;
    while (search->socket.is_open()) {
        udp::endpoint sender;
        const size_t size = co_await search->socket.async_receive_from(
            asio::buffer(buffer), sender, asio::redirect_error(asio::use_awaitable, error));
        // Closing the socket arrives here as an error, the normal end of the search. Other receive
        // errors end it too, and the locations found so far are still returned.
        if (error)
            break;
        const std::string senderAddress = sender.address().to_string();
        for (const std::string& location : ssdpLocations(std::string_view(buffer.data(), size))) {
            if (!locationFromSender(location, senderAddress)) {
                log::debug("Port mapping: ignoring the location {} sent by {}", location, senderAddress);
                continue;
            }
            // One gateway may answer several targets and interfaces with the same URL.
            if (std::find(locations.begin(), locations.end(), location) == locations.end())
                locations.push_back(location);
            const auto now = std::chrono::steady_clock::now();
            // The deadline moves only earlier. With 3 s set at time 0, an accepted answer at 1.0 s
            // leaves 2.0 s, so the end moves to 1.3 s; another at 1.1 s leaves 0.2 s and changes
            // nothing. An answer at 2.9 s keeps the end at 3 s.
            if (search->timer.expiry() - now > searchTimeAfterAnswer)
                arm(now + searchTimeAfterAnswer);
        }
    }
    // Disowns a handler that is already queued; the cancel wakes one that still waits. Either way
    // the handler lets go of its share of Search.
    ++search->generation;
    search->timer.cancel();
    co_return locations;
}

// location is taken by value so that it lives in the coroutine's frame across the request.
asio::awaitable<std::optional<Gateway>> fetchGateway(asio::io_context& io, std::string location)
{
    const auto where = splitHttpUrl(location);
    if (!where)
        co_return std::nullopt;
    try {
        std::string localAddress;
        auto [status, body] = co_await httpRequest(io, where->host, where->port,
                                                   HttpRequest(http::verb::get, where->path, 11),
                                                   descriptionTimeout, &localAddress);
        // The HTTP status is not consulted: an error page that describes no service ends in the
        // same empty result.
        auto gateway = parseDeviceDescription(body, location);
        if (!gateway) {
            log::debug("Port mapping: no WAN connection service in {}", location);
            co_return std::nullopt;
        }
        // Known only from the connection, not from the XML. It is our address as used towards this
        // gateway, which matters on a machine with several interfaces.
        gateway->localAddress = std::move(localAddress);
        co_return gateway;
    } catch (const std::exception& e) {
        log::debug("Port mapping: cannot read {}: {}", location, e.what());
    }
    co_return std::nullopt;
}

// status is a reference, so the caller's variable must outlive the coroutine; the gateway and the
// strings are copies held in its frame.
asio::awaitable<std::string> soapCall(asio::io_context& io, std::optional<Gateway> gateway, std::string action,
                                      std::string arguments, int& status, std::chrono::milliseconds timeout)
{
    status = 0;
    if (!gateway)
        co_return std::string();
    HttpRequest request(http::verb::post, gateway->controlPath, 11);
    request.set(http::field::content_type, "text/xml; charset=\"utf-8\"");
    // The header value is quoted, as in
    // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping". The type goes in unescaped,
    // which is why serviceAt refuses quotes and control bytes.
    request.set("SOAPAction", fmt::format("\"{}#{}\"", gateway->serviceType, action));
    request.body() = soapEnvelope(action, gateway->serviceType, arguments);
    try {
        auto [code, body] =
            co_await httpRequest(io, gateway->host, gateway->port, std::move(request), timeout);
        // Set once an answer is there, so a caller can tell an empty body with a status from a
        // request that failed and left 0.
        status = static_cast<int>(code);
        co_return std::move(body);
    } catch (const std::exception& e) {
        log::debug("Port mapping: {} failed: {}", action, e.what());
    }
    co_return std::string();
}

// The one port serves as both external and internal port. An empty NewRemoteHost stands for any
// remote host. Text values are appended through the escaper, while the numbers need none.
std::string addPortMappingArguments(uint16_t port, std::string_view protocol, std::string_view localAddress,
                                    std::string_view description, uint32_t lease)
{
    std::string out = fmt::format("<NewRemoteHost></NewRemoteHost><NewExternalPort>{0}</NewExternalPort>"
                                  "<NewProtocol>", port);
    appendXmlEscaped(protocol, out);
    out += fmt::format("</NewProtocol><NewInternalPort>{}</NewInternalPort><NewInternalClient>", port);
    appendXmlEscaped(localAddress, out);
    out += "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>";
    appendXmlEscaped(description, out);
    out += fmt::format("</NewPortMappingDescription><NewLeaseDuration>{}</NewLeaseDuration>", lease);
    return out;
}

// A mapping is identified by remote host, external port and protocol, so these three must be
// written with the same values as when it was added.
std::string deletePortMappingArguments(uint16_t port, std::string_view protocol)
{
    std::string out = fmt::format("<NewRemoteHost></NewRemoteHost><NewExternalPort>{}</NewExternalPort><NewProtocol>",
                                  port);
    appendXmlEscaped(protocol, out);
    out += "</NewProtocol>";
    return out;
}

std::string soapEnvelope(std::string_view action, std::string_view serviceType, std::string_view arguments)
{
    std::string space;
    // Escaped because the type becomes an attribute value. action and arguments go in as they are:
    // action must be a valid element name, and arguments well-formed XML.
    appendXmlEscaped(serviceType, space);
    return fmt::format("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                       "<u:{0} xmlns:u=\"{1}\">{2}</u:{0}></s:Body></s:Envelope>\r\n",
                       action, space, arguments);
}

std::vector<std::string> ssdpLocations(std::string_view answer)
{
    std::vector<std::string> locations;
    for (const std::string& line : split(answer, '\n')) {
        // The first colon ends the name, so the colons of the URL itself stay in the value. A
        // status line such as "HTTP/1.1 200 OK" has none and is passed over.
        const size_t colon = line.find(':');
        if (colon != std::string::npos && iequals(trim(std::string_view(line).substr(0, colon)), "location"))
            locations.emplace_back(trim(std::string_view(line).substr(colon + 1)));
    }
    return locations;
}

std::optional<HttpLocation> splitHttpUrl(std::string_view url)
{
    if (url.size() < 8 || !istartsWith(url, "http://"))
        return std::nullopt;
    const std::string_view rest = url.substr(7);
    const size_t slash = rest.find('/');
    HttpLocation location;
    if (slash != std::string_view::npos)
        location.path = rest.substr(slash);
    const std::string_view authority = rest.substr(0, slash);
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) {
        location.host = authority;
    } else {
        location.host = authority.substr(0, colon);
        location.port = authority.substr(colon + 1);
    }
    if (location.host.empty())
        return std::nullopt;
    return location;
}

bool locationFromSender(std::string_view location, std::string_view sender)
{
    const auto where = splitHttpUrl(location);
    if (!where)
        return false;
    boost::system::error_code error;
    // Parsing fails for a host name, so no lookup takes place; two addresses that parse are
    // compared by value, not by spelling.
    const auto host = asio::ip::make_address_v4(where->host, error);
    if (error)
        return false;
    const auto from = asio::ip::make_address_v4(std::string(sender), error);
    return !error && host == from;
}

std::optional<Gateway> parseDeviceDescription(std::string_view xml, std::string_view location)
{
    const auto where = splitHttpUrl(location);
    if (!where)
        return std::nullopt;
    // Every WANIPConnection service is preferred to any WANPPPConnection one.
    for (const std::string_view marker : {std::string_view("WANIPConnection:"), std::string_view("WANPPPConnection:")}) {
        size_t closing = 0;
        std::string type = xmlElementText(xml, "serviceType", 0, &closing);
        while (!type.empty()) {
            if (type.find(marker) != std::string::npos) {
                // Searched from the end of this serviceType, so the control URL is expected after
                // the type within a service. Starting at 0 would give each service the first URL
                // of the document.
                const std::string control = xmlElementText(xml, "controlURL", closing);
                if (!control.empty()) {
                    // A refused service does not end the search; the next serviceType is tried,
                    // and then the other marker.
                    if (auto service = serviceAt(xml, *where, location, type, control))
                        return service;
                }
            }
            // Each round starts at the closing tag just found, so the position moves forward and
            // the loop ends.
            type = xmlElementText(xml, "serviceType", closing, &closing);
        }
    }
    return std::nullopt;
}

// A plain text scan, not an XML parser: it builds no tree and takes the text up to the next "</",
// so it suits elements that hold only text.
std::string xmlElementText(std::string_view xml, std::string_view name, size_t start, size_t* closingTag)
{
    if (name.empty())
        return {};
    size_t at = start;
    for (;; ++at) {
        at = xml.find(name, at);
        if (at == std::string_view::npos)
            return {};
        const size_t after = at + name.size();
        // Takes the name only as a whole tag name: "<" or a prefix's ":" before it, ">" or a blank
        // after it. The name inside running text, or as the start of a longer tag name, is passed
        // over. The bounds tests come first because both neighbours are read.
        if (at > 0 && after < xml.size() && (xml[at - 1] == '<' || xml[at - 1] == ':') &&
            (xml[after] == '>' || xml[after] == ' '))
            break;
    }
    const size_t open = xml.find('>', at + name.size());
    if (open == std::string_view::npos)
        return {};
    const size_t close = xml.find("</", open);
    if (close == std::string_view::npos)
        return {};
    // Written only on success; on the empty returns above, the caller's position is unchanged.
    if (closingTag)
        *closingTag = close;
    return std::string(trim(xml.substr(open + 1, close - open - 1)));
}

}  // namespace tulvo::net
