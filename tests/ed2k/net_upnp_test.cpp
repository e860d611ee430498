// The UPnP gateway client under the port mapper: URL splitting, the element
// reader, the description scan with the checks that keep requests on the
// host that answered, the SOAP texts, the HTTP client's limits against a
// scripted server on loopback, and the whole search against the fake gateway
// of the end-to-end tests inside a network namespace of the test's own.
#include "net/upnp.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/verb.hpp>
#include <nlohmann/json.hpp>

#include "http/servers.h"
#include "net/http_request.h"
#include "support/run_until.h"

namespace tulvo::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using namespace std::chrono_literals;

// The two service types the description scan can pick. Tests compare against them verbatim, so the
// version number at the end counts too, and it comes back unchanged in the SOAPAction header and
// in the envelope's namespace.
constexpr std::string_view ipService = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr std::string_view pppService = "urn:schemas-upnp-org:service:WANPPPConnection:1";

// A URL is either split into host, port and path or refused as a whole. The scheme is matched
// without regard to case, the query stays in the path, and a missing path becomes "/".
TEST(UpnpUrlTest, SplitsHttpUrlsAndRefusesOthers)
{
    struct Case {
        const char* url;
        bool ok;
        const char* host;
        const char* port;
        const char* path;
    };
    const Case cases[] = {
        {"HTTP://192.168.1.1:5000/rootDesc.xml?x=1", true, "192.168.1.1", "5000", "/rootDesc.xml?x=1"},
        {"http://10.0.0.1", true, "10.0.0.1", "80", "/"},
        {"http://gw:/ctl", true, "gw", "", "/ctl"},
        {"http://a:b:81/", true, "a:b", "81", "/"},
        {"https://10.0.0.1/", false, "", "", ""},
        {"http://", false, "", "", ""},
        {"http:///ctl", false, "", "", ""},
        {"http://:80/", false, "", "", ""},
        {"ftp://10.0.0.1/", false, "", "", ""},
        {"/ctl", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto location = splitHttpUrl(c.url);
        // The assertion ends the whole test on a mismatch, so the checks below cannot dereference
        // an empty result.
        ASSERT_EQ(location.has_value(), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(location->host, c.host);
        EXPECT_EQ(location->port, c.port);
        EXPECT_EQ(location->path, c.path);
    }
}

// Locations come back in the order of the headers and with surrounding blanks removed. The header
// name must stand alone before its colon, whatever its case, so "X-Location" and a value
// containing "location:" both yield nothing.
TEST(UpnpUrlTest, LocationHeadersOfAnSsdpAnswer)
{
    struct Case {
        const char* name;
        const char* answer;
        std::vector<std::string> locations;
    };
    // The inputs vary the line ends on purpose: CRLF with the closing blank line, CRLF without it,
    // and bare line feeds. An answer need not be complete for its headers to be read.
    const Case cases[] = {
        {"capitals", "HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\nLOCATION: http://192.168.1.1:5000/d.xml\r\n\r\n",
         {"http://192.168.1.1:5000/d.xml"}},
        {"blanks around colon and value", "HTTP/1.1 200 OK\r\n Location \t:  http://10.0.0.1/d.xml \r\n",
         {"http://10.0.0.1/d.xml"}},
        {"bare line feeds, no blank", "NOTIFY * HTTP/1.1\nlocation:http://a/\nLOCATION:http://b/\n",
         {"http://a/", "http://b/"}},
        {"other headers that only contain the word", "X-Location: http://a/\r\nUSN: location:x\r\n", {}},
        {"no header at all", "garbage without any colon", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ssdpLocations(c.answer), c.locations);
    }
}

// The host in the URL has to equal the sender's address as a whole, while the port is free. A
// prefix is not enough, and a host name is refused even if it might resolve to the sender, because
// nothing is looked up here.
TEST(UpnpUrlTest, LocationMustNameTheAddressTheAnswerCameFrom)
{
    struct Case {
        const char* location;
        const char* sender;
        bool accepted;
    };
    const Case cases[] = {
        {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", true},
        {"http://192.168.1.1/", "192.168.1.1", true},
        {"http://192.168.1.2:5000/rootDesc.xml", "192.168.1.1", false},
        // Another host pointing us at our own RPC port.
        {"http://127.0.0.1:6800/jsonrpc", "127.0.0.5", false},
        {"http://router.local:5000/rootDesc.xml", "192.168.1.1", false},
        {"http://192.168.1.1.evil.example/", "192.168.1.1", false},
        {"https://192.168.1.1/", "192.168.1.1", false},
        {"not a url", "192.168.1.1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        EXPECT_EQ(locationFromSender(c.location, c.sender), c.accepted);
    }
}

// The text is returned trimmed, without decoding entities. An element that is never closed, a tag
// cut off before its ">" and the name appearing as plain text all give an empty string, so a
// caller cannot tell these from an empty element.
TEST(UpnpXmlTest, ElementTextIgnoresPrefixesAndAttributesButNotLongerNames)
{
    struct Case {
        const char* xml;
        const char* name;
        const char* text;
    };
    const Case cases[] = {
        {"<detail><u:errorCode>718</u:errorCode></detail>", "errorCode", "718"},
        {"<errorCode>\r\n 725\t</errorCode>", "errorCode", "725"},
        {"<errorCodeX>1</errorCodeX><errorCode>2</errorCode>", "errorCode", "2"},
        {"<errorCode xmlns=\"x\">3</errorCode>", "errorCode", "3"},
        {"<errorCode>4", "errorCode", ""},
        {"<errorCode", "errorCode", ""},
        {"<x>errorCode</x>", "errorCode", ""},
        {"<NewExternalIPAddress>10.0.0.1</NewExternalIPAddress>", "NewExternalIPAddress", "10.0.0.1"},
        // Entities stay as they are.
        {"<a>x&amp;y</a>", "a", "x&amp;y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        EXPECT_EQ(xmlElementText(c.xml, c.name), c.text);
    }

    // Two elements of the same name show how a caller walks through a document: each call reports
    // where the closing tag begins, and that offset is the start of the next search.
    const std::string xml = "<s><serviceType>one</serviceType><serviceType> two </serviceType></s>";
    size_t closing = 0;
    EXPECT_EQ(xmlElementText(xml, "serviceType", 0, &closing), "one");
    // The 14 characters compared are the length of "</serviceType>", so the offset has to point at
    // the "<" of the closing tag, not behind it.
    EXPECT_EQ(xml.compare(closing, 14, "</serviceType>"), 0);
    // Starting right on a closing tag must not match that tag again; the reader goes on to the
    // second element and moves the same variable to its closing tag.
    EXPECT_EQ(xmlElementText(xml, "serviceType", closing, &closing), "two");
    EXPECT_EQ(closing, xml.rfind("</serviceType>"));
}

// Builds one service entry. Type and control URL go in unescaped, which lets the cases below plant
// a quote or a line break in them.
std::string service(std::string_view type, std::string_view control)
{
    return fmt::format("<service><serviceType>{}</serviceType><serviceId>id</serviceId>"
                       "<controlURL>{}</controlURL><eventSubURL>/evt</eventSubURL></service>",
                       type, control);
}

// Wraps the services in a minimal device description. An empty urlBase leaves the URLBase element
// out altogether, so the scan has to fall back to the location, which differs from an element that
// is present but empty.
std::string description(const std::string& services, std::string_view urlBase = {})
{
    std::string base = urlBase.empty() ? "" : fmt::format("<URLBase>{}</URLBase>", urlBase);
    return "<?xml version=\"1.0\"?>\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + base +
           "<device><serviceList>" + services + "</serviceList></device></root>";
}

// The rules of the scan in order: an IP service wins over a PPP one wherever it stands, a relative
// control URL is resolved against URLBase or else the location, and a candidate leading to another
// host is passed over in favour of the next one.
TEST(UpnpDescriptionTest, PicksTheServiceAndItsControlUrlOnTheLocationsHost)
{
    const std::string location = "http://192.168.1.1:5000/rootDesc.xml";
    struct Case {
        const char* name;
        std::string xml;
        bool found;
        const char* port;
        const char* path;
        std::string_view type;
    };
    // The ports tell which base was used: 5000 comes from the location, 6000 from URLBase and 7000
    // from an absolute control URL. With "ctl/ip" and a URLBase on port 6000 the result is port
    // 6000 and path "/ctl/ip". A type with a quote or line break must be refused because it is
    // later placed inside the quoted SOAPAction header.
    const Case cases[] = {
        {"IP connection preferred to an earlier PPP one",
         description(service(pppService, "/ppp") + service(ipService, "/ip")), true, "5000", "/ip", ipService},
        {"PPP connection when there is no IP one", description(service(pppService, "/ppp")), true, "5000", "/ppp",
         pppService},
        {"relative control URL against URLBase, slash put in front",
         description(service(ipService, "ctl/ip"), "http://192.168.1.1:6000/"), true, "6000", "/ctl/ip", ipService},
        {"absolute control URL wins over URLBase and location",
         description(service(ipService, "http://192.168.1.1:7000/abs"), "http://192.168.1.1:6000/"), true, "7000",
         "/abs", ipService},
        {"without URLBase the location's host and port",
         description(service(ipService, "/ctl")), true, "5000", "/ctl", ipService},
        {"empty control URL passes on to the next service",
         description(service(ipService, "") + service(ipService, "/second")), true, "5000", "/second", ipService},
        {"absolute control URL on another host is skipped",
         description(service(ipService, "http://127.0.0.1:6800/jsonrpc") + service(pppService, "/ppp")), true,
         "5000", "/ppp", pppService},
        {"URLBase on another host is skipped", description(service(ipService, "/ctl"), "http://10.9.9.9:80/"),
         false, "", "", {}},
        {"service type with a quote is skipped",
         description(service("urn:schemas-upnp-org:service:WANIPConnection:1\"", "/bad") +
                     service(pppService, "/ppp")),
         true, "5000", "/ppp", pppService},
        {"service type with a line break is skipped",
         description(service("urn:x:WANIPConnection:1\r\nX-Injected: 1", "/bad")), false, "", "", {}},
        {"a 404 page has no service", "<html><body>404 Not Found</body></html>", false, "", "", {}},
        {"no WAN connection service", description(service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3")),
         false, "", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto gateway = parseDeviceDescription(c.xml, location);
        ASSERT_EQ(gateway.has_value(), c.found);
        if (!c.found)
            continue;
        // The host is the same for each accepted case because a control URL may change the port
        // and path but not leave the host that served the description.
        EXPECT_EQ(gateway->host, "192.168.1.1");
        EXPECT_EQ(gateway->port, c.port);
        EXPECT_EQ(gateway->controlPath, c.path);
        EXPECT_EQ(gateway->serviceType, c.type);
        // Parsing text opens no connection, so the local address is still unknown; fetchGateway is
        // what delivers it filled in.
        EXPECT_EQ(gateway->localAddress, "");
    }
    // The document itself is good here; the refusal comes from the location, whose scheme cannot
    // be split.
    EXPECT_FALSE(parseDeviceDescription(description(service(ipService, "/ctl")), "https://192.168.1.1/"));
}

// The texts are compared byte for byte, so a change in element order, quoting or line ends shows
// up here before a gateway has to cope with it.
TEST(UpnpSoapTest, EnvelopeAndArgumentsEscapeEveryValue)
{
    EXPECT_EQ(soapEnvelope("GetExternalIPAddress", ipService, ""),
              "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetExternalIPAddress "
              "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"></u:GetExternalIPAddress></s:Body>"
              "</s:Envelope>\r\n");
    // The service type comes from a gateway's description, so it is escaped as an attribute value
    // like any other input.
    EXPECT_NE(soapEnvelope("X", "urn:a&b<c>", "").find("xmlns:u=\"urn:a&amp;b&lt;c&gt;\""), std::string::npos);

    EXPECT_EQ(addPortMappingArguments(4662, "TCP", "192.168.1.20", "tulvex ED2K", 3600),
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>4662</NewExternalPort><NewProtocol>TCP</NewProtocol>"
              "<NewInternalPort>4662</NewInternalPort><NewInternalClient>192.168.1.20</NewInternalClient>"
              "<NewEnabled>1</NewEnabled><NewPortMappingDescription>tulvex ED2K</NewPortMappingDescription>"
              "<NewLeaseDuration>3600</NewLeaseDuration>");
    // The description contains its own closing tag. Unescaped it would end the element early and
    // let the remainder be read as further arguments.
    const std::string escaped = addPortMappingArguments(1, "UDP", "a<b", "x</NewPortMappingDescription>&\"", 0);
    EXPECT_NE(escaped.find("<NewInternalClient>a&lt;b</NewInternalClient>"), std::string::npos);
    EXPECT_NE(escaped.find("<NewPortMappingDescription>x&lt;/NewPortMappingDescription&gt;&amp;&quot;"
                           "</NewPortMappingDescription>"),
              std::string::npos);
    // A lease of 0 is written out like any other number instead of being dropped as an empty
    // value.
    EXPECT_NE(escaped.find("<NewLeaseDuration>0</NewLeaseDuration>"), std::string::npos);

    // Remote host, external port and protocol are the arguments that identify a mapping, so
    // deleting needs nothing about the internal side.
    EXPECT_EQ(deletePortMappingArguments(4672, "UDP"),
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>4672</NewExternalPort><NewProtocol>UDP</NewProtocol>");
}

// --- against sockets

// Runs the coroutine on the loop to its end; rethrows what it throws.
template <typename T>
T run(asio::io_context& io, asio::awaitable<T> work)
{
    // The result is optional so that it stays empty until the coroutine has delivered a value; it
    // is read only after the failure has been ruled out.
    std::optional<T> result;
    std::exception_ptr failure;
    bool done = false;
    // The handler gets a value even when the coroutine threw, but then it is just a
    // default-constructed T, so it is stored only without an error. The flag is set last and in
    // both cases, since it is what ends the wait.
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr error, T value) {
        failure = error;
        if (!error)
            result = std::move(value);
        done = true;
    });
    // Turns a coroutine that hangs into a test failure with a message instead of reading a result
    // that was never set.
    if (!test::runUntil(io, [&] { return done; }))
        throw std::runtime_error("the request did not end");
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

// Accepts one connection, keeps what the client sent (header and the body
// its Content-Length announces) and answers with the scripted bytes, or
// holds the connection without answering when there are none.
class ScriptedServer {
public:
    // Port 0 lets the system choose a free port, which port() reads back. The acceptor listens as
    // soon as it is constructed, so a client may connect before the accept has started.
    ScriptedServer(asio::io_context& io, std::string response)
        : acceptor_(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)), response_(std::move(response))
    {
        // Exceptions of the coroutine, such as an accept aborted when the acceptor is destroyed,
        // are dropped here; otherwise they would have nowhere to go but the test's loop.
        asio::co_spawn(io, serve(), [](std::exception_ptr) {});
    }
    std::string port() const { return std::to_string(acceptor_.local_endpoint().port()); }
    // Holds the raw bytes in the order received. It is complete once the client has its answer,
    // because the server replies only after the whole request has arrived.
    const std::string& request() const { return request_; }
    // Lets a test tell a request that timed out waiting from one that never reached the server.
    bool connected() const { return connected_; }

private:
    asio::awaitable<void> serve()
    {
        tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
        connected_ = true;
        boost::system::error_code error;
        char buffer[4096];
        for (;;) {
            // The request may arrive in several pieces, so header and length are looked up afresh
            // after each read. A GET has no Content-Length and is complete at the blank line; a
            // POST with length 500 needs headerEnd + 4 + 500 bytes.
            const size_t headerEnd = request_.find("\r\n\r\n");
            if (headerEnd != std::string::npos) {
                size_t length = 0;
                const size_t at = request_.find("Content-Length: ");
                // A match behind the blank line belongs to the body and does not count. The 16
                // skipped below is the length of "Content-Length: ", and the number conversion
                // stops at the line end.
                if (at != std::string::npos && at < headerEnd)
                    length = std::stoul(request_.substr(at + 16));
                if (request_.size() >= headerEnd + 4 + length)
                    break;
            }
            const size_t n = co_await socket.async_read_some(asio::buffer(buffer),
                                                             asio::redirect_error(asio::use_awaitable, error));
            // The client left before its request was complete, so there is nobody to answer.
            if (error)
                co_return;
            request_.append(buffer, n);
        }
        // An empty script skips the answer and goes straight to the reading loop below, which
        // keeps the connection open until the client gives up.
        if (!response_.empty()) {
            co_await asio::async_write(socket, asio::buffer(response_), asio::redirect_error(asio::use_awaitable, error));
            // Closing only the sending side marks the end of a body that has no Content-Length,
            // while the socket can still be read until the client closes.
            socket.shutdown(tcp::socket::shutdown_send, error);
        }
        // Until the client closes: after reading, or at its deadline.
        while (!error)
            co_await socket.async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
    }

    tcp::acceptor acceptor_;
    // Kept as a member because the asynchronous write refers to these bytes without copying them,
    // so they must live until it has finished.
    std::string response_;
    std::string request_;
    bool connected_ = false;
};

// Builds a complete answer with a matching Content-Length. An extra header has to bring its own
// CRLF, since it is put directly in front of the Content-Length line.
std::string response(std::string_view status, const std::string& body, std::string_view extraHeader = {})
{
    return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\n\r\n{}", status, extraHeader, body.size(), body);
}

// Follows fetchGateway from the request on the wire to the filled-in gateway, then through the
// ways it ends with an empty result.
TEST(UpnpHttpTest, DescriptionRequestAndItsAnswer)
{
    asio::io_context io;
    const std::string xml = description(service(ipService, "/ctl/IPConn"));
    ScriptedServer server(io, response("200 OK", xml));
    const auto gateway = run(io, fetchGateway(io, "http://127.0.0.1:" + server.port() + "/rootDesc.xml"));
    EXPECT_EQ(server.request(),
              "GET /rootDesc.xml HTTP/1.1\r\nHost: 127.0.0.1:" + server.port() + "\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(gateway);
    EXPECT_EQ(gateway->host, "127.0.0.1");
    // The description names no URLBase and its control URL is relative, so the port has to be the
    // one the test server happened to get.
    EXPECT_EQ(gateway->port, server.port());
    EXPECT_EQ(gateway->controlPath, "/ctl/IPConn");
    EXPECT_EQ(gateway->serviceType, ipService);
    // Taken from the connection that fetched the description. It is the address a later port
    // mapping names as its internal client.
    EXPECT_EQ(gateway->localAddress, "127.0.0.1");

    // A 404 page is scanned like any other answer, and has no service.
    ScriptedServer missing(io, response("404 Not Found", "<html>not found</html>"));
    EXPECT_FALSE(run(io, fetchGateway(io, "http://127.0.0.1:" + missing.port() + "/rootDesc.xml")));
    // Nothing listens: no gateway, no exception.
    const std::string closedPort = [&] {
        // Binding port 0 and closing the acceptor again when the lambda returns yields a port
        // number that was free a moment ago and has no listener.
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        return std::to_string(probe.local_endpoint().port());
    }();
    EXPECT_FALSE(run(io, fetchGateway(io, "http://127.0.0.1:" + closedPort + "/rootDesc.xml")));
    EXPECT_FALSE(run(io, fetchGateway(io, "https://127.0.0.1:" + server.port() + "/rootDesc.xml")));
}

// An answer within the limits comes back complete; beyond them, or past the deadline, httpRequest
// throws instead of returning a shortened body.
TEST(UpnpHttpTest, ResponsesBeyondTheLimitsOrTheDeadlineFail)
{
    asio::io_context io;
    struct Case {
        const char* name;
        std::string response;  // empty: never answers
        bool ok;
        // Long enough that in the other cases a limit, not the clock, decides the outcome; the
        // case without an answer sets its own 300 ms.
        std::chrono::milliseconds timeout = 10s;
    };
    // The pairs sit on both sides of each limit: 7000 bytes of padding leave the header below 8192
    // and 9000 push it above, while a body may have exactly httpBodyLimit bytes but not one more.
    // Without a Content-Length nothing is announced in advance, so the limit has to hold for the
    // bytes actually received.
    const Case cases[] = {
        {"header near the limit", response("200 OK", "x", "X-Pad: " + std::string(7000, 'a') + "\r\n"), true},
        {"header over 8 KiB", response("200 OK", "x", "X-Pad: " + std::string(9000, 'a') + "\r\n"), false},
        {"body of exactly 1 MiB", response("200 OK", std::string(httpBodyLimit, 'b')), true},
        {"body over 1 MiB", response("200 OK", std::string(httpBodyLimit + 1, 'b')), false},
        {"body over 1 MiB without a length", "HTTP/1.1 200 OK\r\n\r\n" + std::string(httpBodyLimit + 1, 'b'), false},
        {"no answer before the deadline", "", false, 300ms},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(io, c.response);
        // 11 is Beast's notation for HTTP/1.1.
        HttpRequest request(http::verb::get, "/", 11);
        try {
            const auto [status, body] =
                run(io, httpRequest(io, "127.0.0.1", server.port(), std::move(request), c.timeout));
            // Reached only when the request did not throw, so a case expected to fail is reported
            // here, and one expected to succeed in the handler below.
            EXPECT_TRUE(c.ok);
            EXPECT_EQ(status, 200u);
            // The body is whatever follows the first blank line of the script, which also catches
            // a body that was cut or padded.
            EXPECT_EQ(body, c.response.substr(c.response.find("\r\n\r\n") + 4));
        } catch (const std::exception& e) {
            EXPECT_FALSE(c.ok) << e.what();
        }
    }
}

// An HTTP error is not an error of the call: the fault's text is returned with status 500 so that
// the caller can read the UPnP errorCode from it.
TEST(UpnpHttpTest, SoapCallSendsTheActionAndReportsTheStatus)
{
    asio::io_context io;
    const std::string fault =
        "<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>718</errorCode></UPnPError></detail>"
        "</s:Fault></s:Body></s:Envelope>";
    ScriptedServer server(io, response("500 Internal Server Error", fault));
    Gateway gateway{"127.0.0.1", server.port(), "/ctl/IPConn", std::string(ipService), "127.0.0.1"};
    const std::string arguments = addPortMappingArguments(4662, "TCP", "127.0.0.1", "tulvex ED2K", 3600);
    // Starts at a value the call does not produce, so the check also proves that the status was
    // written. The same is done before the two calls further down.
    int status = -1;
    const std::string body =
        run(io, soapCall(io, gateway, std::string(addPortMappingAction), arguments, status, 3000ms));
    EXPECT_EQ(status, 500);
    EXPECT_EQ(xmlElementText(body, "errorCode"), "718");
    const std::string envelope = soapEnvelope(addPortMappingAction, ipService, arguments);
    // The whole request is compared, including the quotes around the SOAPAction value, which joins
    // service type and action with "#". The Content-Length counts the envelope, not just the
    // arguments.
    EXPECT_EQ(server.request(),
              fmt::format("POST /ctl/IPConn HTTP/1.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
                          "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
                          "Host: 127.0.0.1:{}\r\nConnection: close\r\nContent-Length: {}\r\n\r\n{}",
                          server.port(), envelope.size(), envelope));

    // No gateway: nothing is sent.
    status = -1;
    EXPECT_EQ(run(io, soapCall(io, std::nullopt, std::string(getExternalIPAddressAction), "", status, 3000ms)),
              "");
    EXPECT_EQ(status, 0);
    // No answer in time: empty text, status 0, no exception.
    ScriptedServer silent(io, "");
    // Only the port changes, so the gateway remains valid and the missing answer is the sole
    // reason for the empty result.
    gateway.port = silent.port();
    status = -1;
    EXPECT_EQ(run(io, soapCall(io, gateway, std::string(getExternalIPAddressAction), "", status, 300ms)),
              "");
    // Shows that the call got as far as connecting and then ran into its deadline, rather than
    // failing to connect.
    EXPECT_TRUE(silent.connected());
    EXPECT_EQ(status, 0);
}

// --- the search, against the fake gateway in a network namespace

const char* const namespaceVariable = "TULVEX_UPNP_NETNS";

std::string gatewayScript()
{
    // The directory is a macro supplied by the build, so the script is found whatever the working
    // directory is.
    return std::string(TULVEX_TEST_DIR) + "/e2e/fake_upnp_gateway.py";
}

// Runs this test again in a network namespace of its own, where multicast
// stays on loopback; true when it ran there (the caller returns).
bool runIsolated()
{
    // The variable is set for the child alone. Seeing it means this is the child, which must run
    // the test body; without this check each child would start another one.
    if (std::getenv(namespaceVariable))
        return false;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name());
    // The path uses this process's own id because /proc/self would mean the program that opens it,
    // here the shell or unshare. Error output is merged in so that a failure shows the child's
    // complete log.
    const std::string command =
        fmt::format("{}=1 unshare -n /proc/{}/exe '{}' 2>&1", namespaceVariable, getpid(), filter);
    FILE* child = popen(command.c_str(), "r");
    // A non-fatal check, as ASSERT_ macros cannot be used in a function returning a value.
    // Returning true afterwards keeps the test body from running outside a namespace.
    EXPECT_TRUE(child);
    if (!child)
        return true;
    std::string output;
    char buffer[4096];
    // Reads to the end of the output before pclose waits; a child with more output than the pipe
    // holds would otherwise block.
    while (size_t n = fread(buffer, 1, sizeof buffer, child))
        output.append(buffer, n);
    const int status = pclose(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // The exit status alone is not enough: a run in which the filter matched nothing or the test
    // was skipped also ends with 0, but does not print one passed test.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return true;
}

// The fake gateway reports one JSON object per line. It is started with python3 -u so that each
// line arrives at once instead of waiting in a buffer.
nlohmann::json readEvent(test::Process& gateway)
{
    return nlohmann::json::parse(gateway.readLine());
}

TEST(UpnpSearchTest, FindsTheGatewayAndIgnoresAnswersNamingAnotherHost)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "multicast on loopback needs a private network namespace, which needs root";
    if (runIsolated())
        return;
    // A new network namespace starts with its loopback down. It has to be up before the route for
    // the multicast range can be added; that route sends the searches over loopback from
    // 127.0.0.1.
    for (const char* command : {"ip link set lo up", "ip link set lo multicast on",
                                "ip route add 224.0.0.0/4 dev lo src 127.0.0.1"})
        ASSERT_EQ(std::system(command), 0) << command;
    asio::io_context io;

    // Nobody answers: an empty list once the listening time is over.
    EXPECT_TRUE(run(io, discover(io)).empty());

    {
        // This gateway's object belongs to the inner block and is gone before the next one starts;
        // if it still answered, the last search could not come back empty.
        test::Process gateway({"python3", "-u", gatewayScript(), "--external-address", "10.0.0.1"}, {});
        // Waiting for the first event ensures that the gateway is ready before a search is sent,
        // and supplies the location and port it chose.
        const auto ready = readEvent(gateway);
        const std::string location = ready.at("location");
        // Three search targets, each answered with the same location: listed once.
        EXPECT_EQ(run(io, discover(io)), std::vector<std::string>{location});

        const auto found = run(io, fetchGateway(io, location));
        ASSERT_TRUE(found);
        EXPECT_EQ(found->host, "127.0.0.1");
        EXPECT_EQ(found->port, std::to_string(ready.at("http_port").get<int>()));
        EXPECT_EQ(found->localAddress, "127.0.0.1");
        int status = 0;
        // The internal client is the local address found while fetching the description, as a port
        // mapper would use it.
        const std::string arguments = addPortMappingArguments(4662, "TCP", found->localAddress, "tulvex ED2K", 3600);
        run(io, soapCall(io, found, std::string(addPortMappingAction), arguments, status, 3000ms));
        EXPECT_EQ(status, 200);
        const std::string body =
            run(io, soapCall(io, found, std::string(getExternalIPAddressAction), "", status, 3000ms));
        EXPECT_EQ(xmlElementText(body, "NewExternalIPAddress"), "10.0.0.1");

        std::set<std::string> targets;
        std::vector<nlohmann::json> soap;
        // Events are read in the order they were reported, the searches before the SOAP calls, so
        // stopping at the second SOAP event has already collected the search targets. Other kinds
        // of events are passed over.
        while (soap.size() < 2) {
            const auto event = readEvent(gateway);
            if (event.at("event") == "search")
                targets.insert(event.at("st").get<std::string>());
            else if (event.at("event") == "soap")
                soap.push_back(event);
        }
        // The set drops repeated searches, so this counts different targets, not packets.
        EXPECT_EQ(targets.size(), 3u);
        EXPECT_EQ(soap[0].at("action"), "AddPortMapping");
        EXPECT_EQ(soap[0].at("soapaction"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
        EXPECT_EQ(soap[0].at("arguments").at("NewPortMappingDescription"), "tulvex ED2K");
        EXPECT_EQ(soap[1].at("action"), "GetExternalIPAddress");
    }

    // Answers from 127.0.0.5 naming the gateway at 127.0.0.1: not a location.
    test::Process spoofed({"python3", "-u", gatewayScript(), "--ssdp-from", "127.0.0.5"}, {});
    // Consumes the ready event, so that the next event read below can come only from the search.
    readEvent(spoofed);
    EXPECT_TRUE(run(io, discover(io)).empty());
    // Proves that the search did reach the gateway; without it an empty list could just as well
    // mean that nothing was received.
    EXPECT_EQ(readEvent(spoofed).at("event"), "search");
}

}  // namespace
}  // namespace tulvo::net
