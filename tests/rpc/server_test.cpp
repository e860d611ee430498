// The server on a real engine loop, driven by WebSocket and TCP clients on
// loopback: notifications to every session, stop, and partial listening.
#include <gtest/gtest.h>

#include <utility>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core/error.h"
#include "core/options.h"
#include "engine/engine.h"
#include "fetch/own_listeners.h"
#include "rpc/dispatcher.h"
#include "rpc/rpc.h"
#include "rpc/server.h"

namespace tulvo::rpc {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// How long a client or the test thread waits for the server; only a hang
// reaches it.
constexpr std::chrono::seconds kBound{60};

// Binding to port 0 lets the system pick an unused port. The probe closes on return, which frees
// the port for the server under test.
uint16_t freePort()
{
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return probe.local_endpoint().port();
}

// An engine whose loop runs on a thread of its own while the test thread
// plays the clients; every call into the server goes through the loop.
struct LiveServer {
    // Builds each part before the next one that refers to it, with the port set first. Nothing
    // listens or runs yet, so a test can still change options before it calls start().
    explicit LiveServer(uint16_t port)
    {
        options->set("rpc-listen-port", std::to_string(port));
        engine = std::make_unique<Engine>(options);
        dispatcher = makeDispatcher(*engine);
        registerMethods(*dispatcher, *engine);
        server = std::make_unique<Server>(*engine, *dispatcher);
        // Without this guard, run() would return as soon as the loop had nothing to do, and work
        // posted later would not be carried out.
        guard.emplace(asio::make_work_guard(engine->ioContext()));
    }

    // Ends the loop thread first and then frees the parts in reverse order of construction, so
    // none outlives what it refers to.
    ~LiveServer()
    {
        // Some tests leave out run(); then there is no loop to carry out posted work, and waiting
        // for it would not end.
        if (loop.joinable()) {
            try {
                // An exception that left a destructor would end the whole test program, so it is
                // caught and recorded as a failure.
                onLoop([this] { server->stop(); });
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
            // The guard is still held, so the loop would not end on its own; stop() makes run()
            // return so that the join can finish.
            engine->ioContext().stop();
            loop.join();
        }
        guard.reset();
        server.reset();
        dispatcher.reset();
        engine.reset();
    }

    // The tests call start() before this, so it runs on the test thread while no loop exists yet;
    // from here on the server is reached through onLoop().
    void run()
    {
        loop = std::thread([this] { engine->ioContext().run(); });
    }

    // Runs the work on the loop and waits for it; past the bound the test
    // fails, and still waits, since the work may use the caller's locals.
    template <typename Work>
    void onLoop(Work work)
    {
        // The posted work shares ownership of the promise. It is fulfilled after work() returns,
        // so when the wait ends, the caller can read whatever the work wrote.
        auto done = std::make_shared<std::promise<void>>();
        std::future<void> finished = done->get_future();
        asio::post(engine->ioContext(), [work = std::move(work), done] {
            work();
            done->set_value();
        });
        if (finished.wait_for(kBound) != std::future_status::ready) {
            ADD_FAILURE() << "the server's loop did not run the work within the bound";
            finished.wait();
        }
    }

    std::shared_ptr<Options> options = std::make_shared<Options>();
    std::unique_ptr<Engine> engine;
    DispatcherPtr dispatcher;
    std::unique_ptr<Server> server;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread loop;
};

// A WebSocket client whose every wait for the server has the bound: a
// server that leaves it waiting fails the test instead of hanging it.
struct Client {
    // Declared before the stream, which is constructed from it.
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws{io};

    Client(const char* address, uint16_t port)
    {
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address(address), port));
        // The handshake is the first step that needs the server's loop to answer, so it goes
        // through bounded().
        check(bounded([this](auto done) { ws.async_handshake("localhost", "/", done); }));
    }

    // Returns the next message, whatever it is. A notification already on its way would be taken
    // for the answer, so the tests make their calls before they send any.
    std::string call(const std::string& text)
    {
        ws.write(asio::buffer(text));
        return read();
    }

    std::string read()
    {
        beast::flat_buffer buffer;
        check(readInto(buffer));
        return beast::buffers_to_string(buffer.data());
    }

    // One message into the buffer; the error that ended the read, if any,
    // timed_out when nothing came within the bound.
    beast::error_code readInto(beast::flat_buffer& buffer)
    {
        return bounded([this, &buffer](auto done) { ws.async_read(buffer, done); });
    }

    // Starts one asynchronous operation and runs this client's own io_context until it ends or the
    // bound has passed. The context belongs to one client, so its handlers run on the calling
    // thread.
    template <typename Start>
    beast::error_code bounded(Start start)
    {
        std::optional<beast::error_code> result;
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        // A context that has run out of work counts as stopped, and without the restart every wait
        // after the first would return at once.
        io.restart();
        io.run_for(kBound);
        if (result)
            return *result;
        beast::error_code ignored;
        // Closing the socket cancels the pending operation. Its handler still refers to result, a
        // local of this function, so the handler must have run before the function returns.
        ws.next_layer().close(ignored);
        io.restart();
        io.run();  // the cancelled operation ends
        return asio::error::timed_out;
    }

    static void check(const beast::error_code& ec)
    {
        if (ec)
            throw beast::system_error(ec);
    }
};

constexpr const char* listRequest = R"({"jsonrpc":"2.0","id":1,"method":"system.listNotifications"})";

// Takes two sessions, one per loopback address, through their life: a first answer, two
// notifications in order, and the cut at stop().
TEST(RpcServer, NotificationsReachEverySessionUntilStop)
{
    const uint16_t port = freePort();
    LiveServer live(port);
    live.server->start();
    live.run();

    Client first("127.0.0.1", port);
    Client second("::1", port);
    // An answer proves the session is registered for notifications.
    for (Client* client : {&first, &second})
        ASSERT_TRUE(client->call(listRequest).starts_with(R"({"id":1,"jsonrpc":"2.0","result":["tulvo.onDownloadStart",)"));

    // Both are sent from one piece of work, so the second is queued while the first may still be
    // on its way; each session must still read them one by one and in this order.
    live.onLoop([&] {
        live.server->notify("tulvo.onDownloadStart", "0123456789abcdef");
        live.server->notify("tulvo.onDownloadComplete", "fedcba9876543210");
    });
    for (Client* client : {&first, &second}) {
        EXPECT_EQ(client->read(),
                  R"({"jsonrpc":"2.0","method":"tulvo.onDownloadStart","params":[{"gid":"0123456789abcdef"}]})");
        EXPECT_EQ(client->read(),
                  R"({"jsonrpc":"2.0","method":"tulvo.onDownloadComplete","params":[{"gid":"fedcba9876543210"}]})");
    }

    live.onLoop([&] { live.server->stop(); });
    for (Client* client : {&first, &second}) {
        beast::flat_buffer buffer;
        // An error is the wanted result here, but not just any: timed_out would mean the session
        // was left open, and websocket::error::closed that the server had sent a close frame.
        const beast::error_code ec = client->readInto(buffer);
        EXPECT_TRUE(ec) << "the session stayed open";
        EXPECT_NE(ec, asio::error::timed_out) << "the session stayed open";
        EXPECT_NE(ec, beast::websocket::error::closed) << "a close frame was sent";
    }
    asio::io_context io;
    tcp::socket late(io);
    beast::error_code ec;
    // A refused connection shows that the listener is gone as well, not just the sessions it had
    // accepted.
    late.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    EXPECT_EQ(ec, asio::error::connection_refused);
}

TEST(RpcServer, ASessionThatDoesNotReadIsClosed)
{
    const uint16_t port = freePort();
    LiveServer live(port);
    live.server->start();
    live.run();
    Client slow("127.0.0.1", port);
    ASSERT_TRUE(slow.call(listRequest).starts_with(R"({"id":1,)"));
    // More than the session may hold, queued in one turn of the loop.
    const std::string large(1024 * 1024, 'x');
    // 70 messages of 1 MiB each make about 70 MiB. They are queued in one piece of work, so the
    // loop cannot complete any writes between them and the backlog really builds up.
    live.onLoop([&] {
        for (int i = 0; i < 70; ++i)
            live.server->notify("tulvo.onDownloadStart", large);
    });
    beast::error_code ec;
    // Some messages may have been sent before the cut, so reading goes on until the first error.
    // Getting through all 70 without one means that the session was kept.
    for (int read = 0; !ec && read < 70; ++read) {
        beast::flat_buffer buffer;
        ec = slow.readInto(buffer);
    }
    EXPECT_TRUE(ec) << "all 70 messages arrived";
    EXPECT_NE(ec, asio::error::timed_out) << "the session stayed open";

    // Dropping the slow session must not harm the others: a new client still gets its answer.
    Client next("127.0.0.1", port);
    EXPECT_TRUE(next.call(listRequest).starts_with(R"({"id":1,)")) << "the server stopped serving";
}

// No loop runs here, so start() and stop() are called straight from the test thread.
TEST(RpcServer, ItsListenersCountAsOwnWhileItListens)
{
    const uint16_t port = freePort();
    const std::string v4 = "http://127.0.0.1:" + std::to_string(port) + "/jsonrpc";
    const std::string v6 = "http://[::1]:" + std::to_string(port) + "/jsonrpc";
    LiveServer live(port);
    EXPECT_FALSE(fetch::urlNamesOwnListener(v4));
    live.server->start();
    EXPECT_TRUE(fetch::urlNamesOwnListener(v4));
    // One start covers both loopback addresses, and the port counts too: the next port on the same
    // address is not the server's own.
    EXPECT_TRUE(fetch::urlNamesOwnListener(v6));
    EXPECT_FALSE(fetch::urlNamesOwnListener("http://127.0.0.1:" + std::to_string(port + 1) + "/"));
    live.server->stop();
    EXPECT_FALSE(fetch::urlNamesOwnListener(v4));
    EXPECT_FALSE(fetch::urlNamesOwnListener(v6));
}

TEST(RpcServer, ListeningOnEveryAddressNeedsASecret)
{
    const uint16_t port = freePort();
    LiveServer live(port);
    // Set after the server was constructed and still obeyed, so the option has to be read when
    // start() is called.
    live.options->set("rpc-listen-all", "true");
    try {
        live.server->start();
        ADD_FAILURE() << "started without a secret";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::BadInput);
    }
    // The refusal must come before any socket is opened, or be undone completely: nothing may be
    // left registered as listening.
    EXPECT_FALSE(fetch::urlNamesOwnListener("http://127.0.0.1:" + std::to_string(port) + "/")) << "it listens";
}

// The server tries both loopback addresses. Losing one leaves it serving on the other, and losing
// both makes start() throw.
TEST(RpcServer, OneOpenAddressIsEnough)
{
    struct Case {
        const char* name;
        bool takeV4;
        bool takeV6;
        const char* open;  // the address still served, or none
    };
    const Case cases[] = {
        {"IPv6 loopback taken", false, true, "127.0.0.1"},
        {"IPv4 loopback taken", true, false, "::1"},
        {"both taken", true, true, nullptr},
    };
    for (const auto& c : cases) {
        const uint16_t port = freePort();
        asio::io_context io;
        // An engaged acceptor occupies its address for the whole round. The port is fresh in each
        // round, so one row does not disturb the next.
        std::optional<tcp::acceptor> v4, v6;
        if (c.takeV4)
            v4.emplace(io, tcp::endpoint(asio::ip::address_v4::loopback(), port));
        if (c.takeV6)
            v6.emplace(io, tcp::endpoint(asio::ip::address_v6::loopback(), port));
        LiveServer live(port);
        if (!c.open) {
            try {
                live.server->start();
                ADD_FAILURE() << c.name << ": started";
            } catch (const Error& e) {
                EXPECT_EQ(e.code, ErrorCode::Generic) << c.name;
                // With both addresses taken, the message names one of them, the IPv6 loopback.
                EXPECT_EQ(std::string(e.what()),
                          "RPC: cannot listen on port " + std::to_string(port) + ": Address already in use (::1)")
                    << c.name;
            }
            // The loop was not started in this round, so the destructor skips the stop on the loop
            // and just frees the parts.
            continue;
        }
        live.server->start();
        live.run();
        // Connects to the address left free; an answer there proves that it is served, not merely
        // that start() did not throw.
        Client client(c.open, port);
        EXPECT_TRUE(client.call(listRequest).starts_with(R"({"id":1,)")) << c.name;
    }
}

}  // namespace
}  // namespace tulvo::rpc
