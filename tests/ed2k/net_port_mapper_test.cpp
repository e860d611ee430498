// The port mapper's state machine against a scripted gateway: what it asks
// for and in which order, how it reads faults and external addresses, what it
// reports, and that it neither sends nor touches anything once stopped or
// destroyed (including a request that completes after the mapper is gone).
#include "net/port_mapper.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/port_mapper_exchanges.h"
#include "support/log_capture.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace tulvo::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Protocol = PortMapper::Protocol;

// Runs a PortMapper on an io_context with its network exchanges replaced by a script, and checks
// the requests, state names and log lines that result. MapperBench owns the context, the log
// capture and the shared Script; the mapper gets a Scripted object that records requests there and
// takes its answers from it. Tests set up the script, add ports, run the context until a condition
// holds and then inspect the outcome. Holding a request freezes the mapper at a known point, so
// that a port can be added, or the mapper stopped or destroyed, in the middle of an exchange.
struct Request {
    std::string action;
    std::string arguments;
    std::chrono::milliseconds timeout;

    std::string field(const char* name) const { return xmlElementText(arguments, name); }
};

// The default is a success with an empty body, which is enough for a mapping to count as made.
// Status 0 stands for no HTTP answer.
struct Answer {
    int status = 200;
    std::string body;
};

// Uses HTTP status 500 with the UPnP code deep inside the envelope, so the mapper has to search
// the body to learn the reason.
Answer fault(const std::string& code)
{
    return {500, "<s:Envelope><s:Body><s:Fault><detail><UPnPError><u:errorCode>" + code
                     + "</u:errorCode></UPnPError></detail></s:Fault></s:Body></s:Envelope>"};
}

// What the gateway says, and everything it was asked. Shared with the
// mapper's exchanges, which may outlive the mapper.
struct Script {
    explicit Script(asio::io_context& io) : gate(io) {}

    // The one address for which Scripted::fetchGateway returns a gateway. Replacing it produces a
    // device whose description cannot be used.
    std::vector<std::string> locations{"http://192.0.2.1:5000/rootDesc.xml"};
    int discoveries = 0;
    std::vector<Request> requests;
    std::deque<Answer> addAnswers;  // AddPortMapping answers in order; then 200
    Answer external{200, "<NewExternalIPAddress>203.0.113.7</NewExternalIPAddress>"};
    // While set, every SOAP request (or only those of the action named in
    // holding) waits until release.
    bool hold = false;
    // Left empty, it makes hold apply to whatever action comes next.
    std::string holding;
    // The number of requests suspended right now. Tests wait for 1 to know that the mapper is
    // inside a request, and for 0 to know that it came out.
    int held = 0;
    asio::steady_timer gate;

    // hold is cleared first so that later requests pass straight through. Cancelling only queues
    // the wake-up: the waiting coroutine continues when the context next runs, not inside this
    // call.
    void release()
    {
        hold = false;
        gate.cancel();
    }

    // Produces entries such as "AddPortMapping TCP". GetExternalIPAddress has no NewProtocol
    // argument and appears by its name alone.
    std::vector<std::string> actions() const
    {
        std::vector<std::string> out;
        for (const auto& r : requests)
            out.push_back(r.action + (r.field("NewProtocol").empty() ? "" : " " + r.field("NewProtocol")));
        return out;
    }
};

struct Scripted : PortMapper::Exchanges {
    explicit Scripted(std::shared_ptr<Script> script) : script(std::move(script)) {}
    // Shared with the bench, so the record of requests can still be read after the mapper and this
    // object are gone.
    std::shared_ptr<Script> script;

    // Counting the calls lets tests tell a renewed search from the reuse of a known gateway.
    asio::awaitable<std::vector<std::string>> discover(asio::io_context&) override
    {
        ++script->discoveries;
        co_return script->locations;
    }

    asio::awaitable<std::optional<Gateway>> fetchGateway(asio::io_context&, std::string location) override
    {
        if (location != "http://192.0.2.1:5000/rootDesc.xml")
            co_return std::nullopt;
        // The last value is this machine's own address as seen by the gateway; it must come back
        // as NewInternalClient in the mapping requests.
        co_return Gateway{"192.0.2.1", "5000", "/ctl/IPConn", "urn:schemas-upnp-org:service:WANIPConnection:1",
                          "192.0.2.20"};
    }

    asio::awaitable<std::string> soapCall(asio::io_context&, std::optional<Gateway> gateway, std::string action,
                                          std::string arguments, int& status,
                                          std::chrono::milliseconds timeout) override
    {
        // This copy lives in the coroutine frame. The object may be destroyed with the mapper
        // while the request is held, so after the wait only s is used and no member.
        std::shared_ptr<Script> s = script;
        // Set before the early return, so a call without a gateway reads as unanswered.
        status = 0;
        if (!gateway)
            co_return std::string();
        // Recorded before the wait, so a held request already counts as sent. A request count
        // therefore says nothing about whether the answer has arrived.
        s->requests.push_back({action, arguments, timeout});
        if (s->hold && (s->holding.empty() || s->holding == action)) {
            ++s->held;
            // The gate never expires by itself, only release ends the wait. Setting the expiry
            // also cancels waits already pending on the timer, so the script can hold just one
            // request at a time.
            s->gate.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            // The cancellation arrives in ec; without the redirect it would be thrown and look
            // like a failed request.
            co_await s->gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            --s->held;
        }
        // Chosen after the wait, so a test can still change the answer while the request is held.
        // DeletePortMapping keeps the default success, and so does AddPortMapping once its queue
        // is empty.
        Answer answer;
        if (action == "GetExternalIPAddress") {
            answer = s->external;
        } else if (action == "AddPortMapping" && !s->addAnswers.empty()) {
            answer = s->addAnswers.front();
            s->addAnswers.pop_front();
        }
        // Written through the caller's reference after a possible suspension, so the variable
        // behind it has to outlive the wait.
        status = answer.status;
        co_return answer.body;
    }
};

struct MapperBench {
    MapperBench() : script(std::make_shared<Script>(io)) {}

    // The mapper works on the bench's io_context, so it has to be destroyed before the bench.
    // Tests get this by declaring it after the bench.
    std::unique_ptr<PortMapper> make()
    {
        return std::make_unique<PortMapper>(io, "tulvex ED2K", std::make_unique<Scripted>(script));
    }

    bool runUntil(const std::function<bool()>& done) { return test::runUntil(io, done); }
    // Returns when the nth request is sent, not when it is answered. Callers that check the state
    // afterwards call settle first.
    bool requestsReach(size_t n)
    {
        return runUntil([&] { return script->requests.size() >= n; });
    }
    // Runs what is ready now; the mapper's waits are minutes long.
    void settle()
    {
        // A context that has run out of work stays stopped, and poll would then do nothing until
        // it is restarted. The loop goes on until a pass runs no handler, since handlers can queue
        // further ones. poll does not block, so the mapper's long timers stay pending.
        io.restart();
        while (io.poll() > 0)
            io.restart();
    }

    test::TempDir dir;
    // Uses dir, so it must be declared after it.
    test::LogCapture log{dir, log::Level::Debug};
    // Declared before script because the constructor passes it to the Script, whose timer is built
    // on it.
    asio::io_context io;
    std::shared_ptr<Script> script;
};

TEST(PortMapperTest, MapsEveryAddedPortThenDeletesThemWhenStopped)
{
    MapperBench b;
    auto mapper = b.make();
    mapper->add(Protocol::TCP, 0);  // no port: nothing to map, nothing starts
    b.settle();
    EXPECT_EQ(b.script->discoveries, 0);
    EXPECT_EQ(mapper->state(), "discovering");

    mapper->add(Protocol::TCP, 4662);
    mapper->add(Protocol::UDP, 4672);
    ASSERT_TRUE(b.runUntil([&] { return mapper->state() == "mapped"; }));
    EXPECT_EQ(b.script->discoveries, 1);
    // A cycle maps the ports in the order they were added and asks for the external address last.
    EXPECT_EQ(b.script->actions(),
              (std::vector<std::string>{"AddPortMapping TCP", "AddPortMapping UDP", "GetExternalIPAddress"}));
    // A reference into the request vector, good only until another request is appended. It is not
    // used after stop, which adds two.
    const Request& tcp = b.script->requests[0];
    EXPECT_EQ(tcp.field("NewExternalPort"), "4662");
    EXPECT_EQ(tcp.field("NewInternalPort"), "4662");
    EXPECT_EQ(tcp.field("NewInternalClient"), "192.0.2.20");
    EXPECT_EQ(tcp.field("NewPortMappingDescription"), "tulvex ED2K");
    EXPECT_EQ(tcp.field("NewLeaseDuration"), "3600");
    EXPECT_EQ(tcp.timeout, 3000ms);
    EXPECT_EQ(b.script->requests[1].field("NewExternalPort"), "4672");
    const std::string log = b.log.text();
    EXPECT_NE(log.find("Port mapping: UPnP gateway at 192.0.2.1:5000"), std::string::npos) << log;
    EXPECT_NE(log.find("Port mapping: TCP port 4662 forwarded"), std::string::npos) << log;
    EXPECT_NE(log.find("Port mapping: UDP port 4672 forwarded"), std::string::npos) << log;

    int done = 0;
    mapper->stop([&] { ++done; });
    EXPECT_EQ(done, 0) << "the deletions come first";
    ASSERT_TRUE(b.runUntil([&] { return done > 0; }));
    EXPECT_EQ(done, 1);
    // Three requests from the first cycle and one deletion for each of the two mapped ports.
    ASSERT_EQ(b.script->requests.size(), 5u);
    EXPECT_EQ(b.script->actions()[3], "DeletePortMapping TCP");
    EXPECT_EQ(b.script->actions()[4], "DeletePortMapping UDP");
    EXPECT_EQ(b.script->requests[3].field("NewExternalPort"), "4662");
    EXPECT_EQ(b.script->requests[3].timeout, 1500ms) << "shutdown does not wait long for a dead gateway";

    mapper->add(Protocol::TCP, 4663);  // after stop: ignored
    b.settle();
    EXPECT_EQ(b.script->requests.size(), 5u);
}

TEST(PortMapperTest, StateFollowsTheMappingsAndTheGatewaysOwnExternalAddress)
{
    struct Case {
        const char* name;
        std::string external;
        bool refused;
        const char* state;
    };
    const Case cases[] = {
        {"public", "203.0.113.7", false, "mapped"},
        {"10/8", "10.0.0.1", false, "double-nat"},
        {"100.64/10 low end", "100.64.0.1", false, "double-nat"},
        {"above 100.64/10", "100.128.0.1", false, "mapped"},
        {"172.16/12 high end", "172.31.255.255", false, "double-nat"},
        {"above 172.16/12", "172.32.0.1", false, "mapped"},
        {"192.168/16", "192.168.1.1", false, "double-nat"},
        {"beside 192.168/16", "192.169.0.1", false, "mapped"},
        {"unreadable address", "not an address", false, "mapped"},
        {"0.0.0.0 is no address", "0.0.0.0", false, "mapped"},
        {"a refused port fails whatever the address", "10.0.0.1", true, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapperBench b;
        // The spaces around the address must be trimmed before it is parsed.
        b.script->external.body = "<u:GetExternalIPAddressResponse><NewExternalIPAddress> " + c.external
                                + " </NewExternalIPAddress></u:GetExternalIPAddressResponse>";
        if (c.refused)
            b.script->addAnswers = {{200, ""}, fault("718")};
        auto mapper = b.make();
        mapper->add(Protocol::TCP, 4662);
        mapper->add(Protocol::UDP, 4672);
        ASSERT_TRUE(b.requestsReach(3));
        // The third request has only been sent at this point; the state depends on its answer.
        b.settle();
        EXPECT_EQ(mapper->state(), c.state);
    }
}

TEST(PortMapperTest, AnUnreadableExternalAddressKeepsThePreviousOne)
{
    MapperBench b;
    b.script->external.body = "<NewExternalIPAddress>192.168.0.1</NewExternalIPAddress>";
    auto mapper = b.make();
    mapper->add(Protocol::TCP, 4662);
    ASSERT_TRUE(b.requestsReach(2));
    b.settle();
    EXPECT_EQ(mapper->state(), "double-nat");
    // From here on the gateway answers with an empty address. In a first cycle that would give
    // mapped, so double-nat below can come only from the address remembered earlier.
    b.script->external.body = "<NewExternalIPAddress></NewExternalIPAddress>";
    mapper->add(Protocol::UDP, 4672);  // wakes the sleeping loop for a new cycle
    // Two requests from the first cycle, then a renewal, the new mapping and the address query.
    ASSERT_TRUE(b.requestsReach(5));
    b.settle();
    EXPECT_EQ(mapper->state(), "double-nat");
}

TEST(PortMapperTest, FaultsAreReportedWithTheirReason)
{
    struct Case {
        const char* name;
        std::deque<Answer> answers;
        const char* line;
    };
    // "725 twice" needs two answers because the first 725 leads to a second attempt with a
    // permanent lease, and only the failure of that one is reported. The line break inside the
    // last code must reach the log escaped, so that a gateway cannot start a log line of its own.
    const Case cases[] = {
        {"718", {fault("718")}, "Port mapping: TCP port 4662 not forwarded (taken by another device)"},
        {"other UPnP code", {fault("501")}, "Port mapping: TCP port 4662 not forwarded (UPnP error 501)"},
        {"HTTP status without a code", {{500, "<html>oops</html>"}},
         "Port mapping: TCP port 4662 not forwarded (HTTP 500)"},
        {"no HTTP answer", {{0, ""}}, "Port mapping: TCP port 4662 not forwarded (no answer)"},
        {"725 twice", {fault("725"), fault("725")}, "Port mapping: TCP port 4662 not forwarded (UPnP error 725)"},
        {"control bytes in a code", {fault("7\n18")}, "Port mapping: TCP port 4662 not forwarded (UPnP error 7\\x0a18)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MapperBench b;
        b.script->addAnswers = c.answers;
        auto mapper = b.make();
        mapper->add(Protocol::TCP, 4662);
        // Waits for the address query and not for a number of requests, because the number of
        // AddPortMapping attempts differs between the cases. The query is sent even when no port
        // was mapped.
        ASSERT_TRUE(b.runUntil([&] {
            return !b.script->requests.empty() && b.script->requests.back().action == "GetExternalIPAddress";
        }));
        b.settle();
        EXPECT_EQ(mapper->state(), "failed");
        const std::string log = b.log.text();
        EXPECT_NE(log.find(c.line), std::string::npos) << log;
        // The failure line reads "port 4662 not forwarded", so it does not contain this text.
        EXPECT_EQ(b.log.count("port 4662 forwarded"), 0u) << log;

        // Nothing active: stop has nothing to delete and finishes at once.
        int done = 0;
        mapper->stop([&] { ++done; });
        EXPECT_EQ(done, 1);
    }
}

TEST(PortMapperTest, Fault725AsksForPermanentLeasesFromThenOn)
{
    MapperBench b;
    // Only the first attempt is refused; the retry and the UDP port get the default success.
    b.script->addAnswers = {fault("725")};
    auto mapper = b.make();
    mapper->add(Protocol::TCP, 4662);
    mapper->add(Protocol::UDP, 4672);
    ASSERT_TRUE(b.requestsReach(4));
    b.settle();
    EXPECT_EQ(b.script->actions(), (std::vector<std::string>{"AddPortMapping TCP", "AddPortMapping TCP",
                                                             "AddPortMapping UDP", "GetExternalIPAddress"}));
    EXPECT_EQ(b.script->requests[0].field("NewLeaseDuration"), "3600");
    EXPECT_EQ(b.script->requests[1].field("NewLeaseDuration"), "0");
    // The UDP port asks for lease 0 at its first attempt: the fault is remembered for the gateway,
    // not for the port that met it.
    EXPECT_EQ(b.script->requests[2].field("NewLeaseDuration"), "0");
    EXPECT_EQ(mapper->state(), "mapped");
    EXPECT_EQ(b.log.count("Port mapping: TCP port 4662 forwarded"), 1u);
}

TEST(PortMapperTest, APortAddedWhileTheLoopSleepsRunsACycleAtOnceThatRenewsSilently)
{
    MapperBench b;
    auto mapper = b.make();
    mapper->add(Protocol::TCP, 4662);
    // The first cycle is two requests; the second has three, because a new port also renews the
    // old one.
    ASSERT_TRUE(b.requestsReach(2));
    b.settle();
    mapper->add(Protocol::UDP, 4672);
    ASSERT_TRUE(b.requestsReach(5));
    b.settle();
    EXPECT_EQ(b.script->discoveries, 1) << "a known gateway is not searched for again";
    EXPECT_EQ(b.script->actions(),
              (std::vector<std::string>{"AddPortMapping TCP", "GetExternalIPAddress", "AddPortMapping TCP",
                                        "AddPortMapping UDP", "GetExternalIPAddress"}));
    EXPECT_EQ(b.log.count("Port mapping: TCP port 4662 forwarded"), 1u) << "a renewal logs nothing";
    EXPECT_EQ(b.log.count("Port mapping: UDP port 4672 forwarded"), 1u);
}

TEST(PortMapperTest, APortAddedDuringARequestIsMappedWithoutWaitingForTheNextCycle)
{
    MapperBench b;
    b.script->hold = true;
    // Only the address query is held, so the TCP mapping finishes and the loop stops after its
    // pass over the ports.
    b.script->holding = "GetExternalIPAddress";
    auto mapper = b.make();
    mapper->add(Protocol::TCP, 4662);
    ASSERT_TRUE(b.runUntil([&] { return b.script->held == 1; }));
    mapper->add(Protocol::UDP, 4672);  // the loop is past its mapping pass, not asleep
    // release also ends holding for the next cycle, which has to get through its own requests.
    b.script->release();
    ASSERT_TRUE(b.runUntil([&] { return b.log.count("Port mapping: UDP port 4672 forwarded") == 1; }))
        << "not 30 minutes later";
}

TEST(PortMapperTest, WithoutAGatewayItSaysSoOnceAndSendsNothing)
{
    MapperBench b;
    // fetchGateway returns nothing for this address, so a device answers the search but yields no
    // gateway.
    b.script->locations = {"http://192.0.2.9/unreadable.xml"};
    auto mapper = b.make();
    mapper->add(Protocol::TCP, 4662);
    ASSERT_TRUE(b.runUntil([&] { return mapper->state() == "no-gateway"; }));
    mapper->add(Protocol::UDP, 4672);  // ends the wait: a second search
    ASSERT_TRUE(b.runUntil([&] { return b.script->discoveries == 2; }));
    b.settle();
    EXPECT_EQ(mapper->state(), "no-gateway");
    EXPECT_EQ(b.log.count("Port mapping: no UPnP gateway answered"), 1u) << "logged in the first cycle only";
    EXPECT_TRUE(b.script->requests.empty());
    int done = 0;
    mapper->stop([&] { ++done; });
    EXPECT_EQ(done, 1) << "nothing to delete: done before stop returns";
}

TEST(PortMapperTest, AGatewayThatStopsAnsweringIsSearchedForAgain)
{
    MapperBench b;
    // The mapping itself succeeds, so the state is mapped with no known address. The silence makes
    // the mapper forget the gateway, and the next cycle has to begin with a search.
    b.script->external = {0, ""};  // GetExternalIPAddress gets no HTTP answer
    auto mapper = b.make();
    mapper->add(Protocol::TCP, 4662);
    ASSERT_TRUE(b.requestsReach(2));
    b.settle();
    EXPECT_EQ(mapper->state(), "mapped");
    mapper->add(Protocol::UDP, 4672);
    ASSERT_TRUE(b.runUntil([&] { return b.script->discoveries == 2; }));
    EXPECT_EQ(b.log.count("Port mapping: UPnP gateway at 192.0.2.1:5000"), 2u);
}

// A stop that comes while the first AddPortMapping is on its way: the gateway
// may still map the port, so the deletion waits for that answer; otherwise
// the port would stay forwarded after we are gone.
TEST(PortMapperTest, AStopDuringAnAddDeletesWhatThatAddMapped)
{
    MapperBench b;
    b.script->hold = true;
    auto mapper = b.make();
    mapper->add(Protocol::TCP, 4662);
    mapper->add(Protocol::UDP, 4672);
    ASSERT_TRUE(b.runUntil([&] { return b.script->held == 1; }));
    int done = 0;
    mapper->stop([&] { ++done; });
    // Gives the mapper the chance to finish too early; with the add still unanswered, done has to
    // remain 0.
    b.settle();
    EXPECT_EQ(done, 0);
    b.script->release();
    ASSERT_TRUE(b.runUntil([&] { return done == 1; }));
    EXPECT_EQ(b.script->actions(), (std::vector<std::string>{"AddPortMapping TCP", "DeletePortMapping TCP"}))
        << "the loop ends after its request; the UDP port is never mapped";
}

// Switching mapping off or shutting down mid-request destroys the mapper
// while its coroutines are suspended in a request; they must come back to
// live memory and go no further.
TEST(PortMapperTest, ARequestEndingAfterTheMapperIsGoneTouchesNothingAndSendsNothingMore)
{
    // Both orders are tried because a stop leaves a deletion waiting behind the held request, and
    // that one must not be sent either.
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped, then destroyed" : "destroyed");
        MapperBench b;
        auto mapper = b.make();
        mapper->add(Protocol::TCP, 4662);
        // The first cycle runs without a hold, so port 4662 is mapped and there is something that
        // a stop would want to delete.
        ASSERT_TRUE(b.requestsReach(2));
        b.settle();
        b.script->hold = true;
        mapper->add(Protocol::UDP, 4672);
        ASSERT_TRUE(b.runUntil([&] { return b.script->held == 1; }));  // renewing 4662
        int done = 0;
        if (stopFirst) {
            mapper->stop([&] { ++done; });  // the deletion of 4662 waits for the renewal's answer
            b.settle();
            EXPECT_EQ(b.script->held, 1);
        }
        const size_t sent = b.script->requests.size();
        // Destroyed while the request is still held. Releasing first would let the coroutine
        // finish with the mapper alive and test nothing.
        mapper.reset();
        b.script->release();
        ASSERT_TRUE(b.runUntil([&] { return b.script->held == 0; }));
        b.settle();
        EXPECT_EQ(b.script->requests.size(), sent);
        EXPECT_EQ(done, 0) << "a destroyed mapper owes no completion";
        // The bench's own pointer is the one left; a coroutine still suspended would hold another
        // in its frame.
        EXPECT_EQ(b.script.use_count(), 1) << "the coroutines ended and let the state go";
    }
}

TEST(PortMapperTest, AFailingSearchEndsTheMapperQuietly)
{
    struct Broken : Scripted {
        using Scripted::Scripted;
        asio::awaitable<std::vector<std::string>> discover(asio::io_context&) override
        {
            ++script->discoveries;
            throw std::runtime_error("no socket");
            // Never reached, but the co_return is what makes this function a coroutine. Without it
            // the exception would leave the call itself and not the awaited result.
            co_return std::vector<std::string>{};
        }
    };
    MapperBench b;
    PortMapper mapper(b.io, "tulvex ED2K", std::make_unique<Broken>(b.script));
    mapper.add(Protocol::TCP, 4662);
    ASSERT_TRUE(b.runUntil([&] { return b.log.count("Port mapping stopped: no socket") == 1; }));
    // With the loop ended by the exception, adding a port must not start it again. The state stays
    // at its initial value because no cycle got far enough to change it.
    mapper.add(Protocol::UDP, 4672);
    b.settle();
    EXPECT_EQ(b.script->discoveries, 1) << "no further cycles";
    EXPECT_EQ(mapper.state(), "discovering");
}

}  // namespace
}  // namespace tulvo::net
