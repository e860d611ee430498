// No request of the process reaches its own RPC listeners: the rule as a
// table of addresses and URLs, then real transfers aimed there directly,
// through a redirect and through a proxy.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <optional>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "fetch/own_listeners.h"
#include "servers.h"
#include "support/own_listener.h"
#include "transfer_fixture.h"

namespace tulvo::test {
namespace {

sockaddr_storage socketAddress(const std::string& ip, int port)
{
    sockaddr_storage storage{};
    if (ip.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr), 1) << ip;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &v4->sin_addr), 1) << ip;
    }
    return storage;
}

bool reaches(const std::string& ip, int port)
{
    const sockaddr_storage address = socketAddress(ip, port);
    return fetch::reachesOwnListener(reinterpret_cast<const sockaddr*>(&address));
}

TEST(OwnListeners, AddressesAndUrlsThatReachThem)
{
    constexpr int rpc = 6800;
    enum class Listening { Nothing, Loopback, Everywhere };
    const struct {
        const char* name;
        Listening listening;
        const char* ip;
        int port;
        bool reached;
    } addresses[] = {
        {"nothing listens", Listening::Nothing, "127.0.0.1", rpc, false},
        {"the loopback listener", Listening::Loopback, "127.0.0.1", rpc, true},
        {"any loopback address", Listening::Loopback, "127.9.8.7", rpc, true},
        {"IPv6 loopback", Listening::Loopback, "::1", rpc, true},
        {"IPv4-mapped loopback", Listening::Loopback, "::ffff:127.0.0.1", rpc, true},
        {"0.0.0.0 reaches this host", Listening::Loopback, "0.0.0.0", rpc, true},
        {":: reaches this host", Listening::Loopback, "::", rpc, true},
        {"another port on loopback", Listening::Loopback, "127.0.0.1", rpc + 1, false},
        {"another host on the network", Listening::Loopback, "192.168.1.20", rpc, false},
        {"a public host", Listening::Everywhere, "198.51.100.7", rpc, false},
        {"loopback with a listener on every address", Listening::Everywhere, "127.0.0.1", rpc, true},
    };
    for (const auto& c : addresses) {
        SCOPED_TRACE(c.name);
        std::optional<OwnListener> listener;
        if (c.listening != Listening::Nothing)
            listener.emplace(rpc, c.listening == Listening::Everywhere);
        EXPECT_EQ(reaches(c.ip, c.port), c.reached);
    }

    const struct {
        const char* url;
        bool named;
    } urls[] = {
        {"http://127.0.0.1:6800/jsonrpc?method=x", true},
        {"http://localhost:6800/", true},
        {"http://LocalHost:6800/", true},
        {"http://ui.localhost:6800/", true},
        {"https://[::1]:6800/rpc", true},
        {"http://user:pw@127.0.0.1:6800/", true},
        {"http://127.0.0.1/", false},
        {"http://127.0.0.1:6801/", false},
        {"http://example.org:6800/", false},  // judged without a name lookup
        {"not a url", false},
    };
    {
        OwnListener listener(rpc);
        for (const auto& c : urls)
            EXPECT_EQ(fetch::urlNamesOwnListener(c.url), c.named) << c.url;
    }
    EXPECT_FALSE(fetch::urlNamesOwnListener("http://127.0.0.1:6800/")) << "the listener is gone";
}

// Whether a connection waits on the listening socket.
bool connectionWaiting(const Listener& listener)
{
    pollfd entry{listener.fd(), POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

class OwnListenerRequests : public CurlTest {};

TEST_F(OwnListenerRequests, AreRefusedNamingTheUrl)
{
    Listener rpc;  // stands for the RPC server's listener
    OwnListener own(rpc.port());
    PythonServer echo("echo");
    PythonServer proxy("proxy");
    const std::string port = std::to_string(rpc.port());
    Options proxied(global);
    proxied.set("all-proxy", proxy.url(""));

    const struct {
        const char* name;
        std::string url;
        const Options* options;
        std::string refused;  // the URL the refusal names; empty: served
    } cases[] = {
        {"named directly", "http://127.0.0.1:" + port + "/jsonrpc?method=tulvo.shutdown", nullptr,
         "http://127.0.0.1:" + port + "/jsonrpc"},
        {"redirected to", echo.url("/redirect?to=http://localhost:" + port + "/jsonrpc%3Fmethod%3Dx"), nullptr,
         "http://localhost:" + port + "/jsonrpc"},
        {"through a proxy", "http://127.0.0.1:" + port + "/jsonrpc?method=tulvo.shutdown", &proxied,
         "http://127.0.0.1:" + port + "/jsonrpc"},
        {"another port on loopback is served", echo.url("/plain"), nullptr, ""},
        {"through the proxy on loopback is served", "http://127.0.0.1:1/elsewhere", &proxied, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto transfer = request(c.url, c.options);
        transfer->start();
        ASSERT_TRUE(runToEnd({transfer}));
        if (c.refused.empty()) {
            EXPECT_EQ(transfer->code, CURLE_OK) << transfer->errorBuffer();
            EXPECT_FALSE(transfer->refused());
            continue;
        }
        EXPECT_NE(transfer->code, CURLE_OK);
        EXPECT_TRUE(transfer->refused());
        EXPECT_EQ(std::string(transfer->errorBuffer()), fetch::ownListenerRefusal(c.refused));
        EXPECT_EQ(std::string(transfer->errorBuffer()),
                  "Refused a request to this program's own RPC interface: " + c.refused);
        EXPECT_EQ(transfer->body, "");
        EXPECT_FALSE(connectionWaiting(rpc)) << "a connection reached the listener";
    }
}

}  // namespace
}  // namespace tulvo::test
