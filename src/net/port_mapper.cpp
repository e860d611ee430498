// The port mapper's policy: when to search, map, renew and give up, and what
// each gateway answer means. The messages themselves are net/upnp.cpp's.
#include "net/port_mapper.h"

#include <utility>  // before awaitable.hpp, which uses std::exchange

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log.h"
#include "core/text.h"
#include "net/port_mapper_exchanges.h"

namespace tulvo::net {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kLease = 3600;  // seconds; 0 once the gateway refused leases
constexpr auto kRenewAfter = 1800s;  // the gateway answered: renew within the lease
constexpr auto kRediscoverAfter = 60s;  // the gateway went silent: search again soon
constexpr auto kSearchAgainAfter = 600s;  // nobody answered the search
constexpr auto kSoapTimeout = 3000ms;
constexpr auto kSoapTimeoutStopping = 1500ms;  // shutdown must not wait long for a dead gateway

}  // namespace

// One added port.
struct PortMapper::Mapping {
    PortMapper::Protocol protocol;
    uint16_t port;
    bool active = false;  // the gateway accepted the last AddPortMapping
};

// Everything the mapper's coroutines touch. Each coroutine holds it by a
// shared pointer, so a request that completes after the mapper is gone writes
// its outcome here and not into freed memory; alive tells it to go no further.
struct PortMapper::State {
    State(asio::io_context& io, std::string description, std::unique_ptr<Exchanges> exchanges)
        : io(io), description(std::move(description)), timer(io), settled(io), exchanges(std::move(exchanges))
    {
    }

    asio::io_context& io;
    std::string description;
    std::vector<Mapping> mappings;  // in the order added; never shrinks
    std::optional<Gateway> gateway;
    std::optional<uint32_t> externalAddress;  // network byte order; kept once set
    std::string state = "discovering";
    asio::steady_timer timer;
    bool permanentLeaseOnly = false;  // set by fault 725, for every later request
    bool running = false;
    bool stopping = false;
    bool alive = true;  // false once the PortMapper is destroyed
    // A port was added while the loop was busy: the cycle after it runs at
    // once instead of after the wait.
    bool wakePending = false;
    // The loop is inside an AddPortMapping: a stop waits for its outcome, or
    // a port the gateway maps just after the stop would stay forwarded.
    bool addInFlight = false;
    asio::steady_timer settled;  // cancelled when that AddPortMapping ends
    std::unique_ptr<Exchanges> exchanges;
};

using StatePtr = std::shared_ptr<PortMapper::State>;
using Mapping = PortMapper::Mapping;

asio::awaitable<std::vector<std::string>> PortMapper::Exchanges::discover(asio::io_context& io)
{
    co_return co_await net::discover(io);
}

asio::awaitable<std::optional<Gateway>> PortMapper::Exchanges::fetchGateway(asio::io_context& io,
                                                                            std::string location)
{
    co_return co_await net::fetchGateway(io, std::move(location));
}

asio::awaitable<std::string> PortMapper::Exchanges::soapCall(asio::io_context& io, std::optional<Gateway> gateway,
                                                            std::string action, std::string arguments, int& status,
                                                            std::chrono::milliseconds timeout)
{
    co_return co_await net::soapCall(io, std::move(gateway), std::move(action), std::move(arguments), status,
                                     timeout);
}

namespace {

const char* protocolName(PortMapper::Protocol protocol)
{
    return protocol == PortMapper::Protocol::TCP ? "TCP" : "UDP";
}

// The loop and the deletions end here once the mapper is gone or stopped.
bool proceed(const PortMapper::State& s)
{
    return s.alive && !s.stopping;
}

// 10/8, 100.64/10, 172.16/12 and 192.168/16: a gateway with such an external
// address sits behind another NAT, which our mapping does not pass.
bool isPrivate(const asio::ip::address_v4& address)
{
    const auto b = address.to_bytes();
    return b[0] == 10 || (b[0] == 100 && (b[1] & 0xC0) == 0x40) || (b[0] == 172 && (b[1] & 0xF0) == 0x10)
        || (b[0] == 192 && b[1] == 168);
}

asio::awaitable<std::string> soap(StatePtr s, std::string action, std::string arguments, int& status)
{
    // The gateway is copied: the loop may forget it while the request runs.
    co_return co_await s->exchanges->soapCall(s->io, s->gateway, std::move(action), std::move(arguments), status,
                                              s->stopping ? kSoapTimeoutStopping : kSoapTimeout);
}

asio::awaitable<void> attemptMapping(StatePtr s, size_t index);

// Mappings are addressed by index: add may grow the vector during a request.
asio::awaitable<void> addMapping(StatePtr s, size_t index)
{
    s->addInFlight = true;
    std::exception_ptr failure;
    try {
        co_await attemptMapping(s, index);
    } catch (...) {
        failure = std::current_exception();
    }
    s->addInFlight = false;
    s->settled.cancel();
    if (failure)
        std::rethrow_exception(failure);
}

asio::awaitable<void> attemptMapping(StatePtr s, size_t index)
{
    for (;;) {
        const Mapping mapping = s->mappings[index];
        const char* protocol = protocolName(mapping.protocol);
        const std::string localAddress = s->gateway ? s->gateway->localAddress : std::string();
        const uint32_t lease = s->permanentLeaseOnly ? 0 : kLease;
        int status = 0;
        const std::string body = co_await soap(
            s, std::string(addPortMappingAction),
            addPortMappingArguments(mapping.port, protocol, localAddress, s->description, lease), status);
        Mapping& updated = s->mappings[index];
        if (status == 200) {
            // A renewal is silent; only a newly forwarded port is logged.
            if (!updated.active)
                log::info("Port mapping: {} port {} forwarded", protocol, mapping.port);
            updated.active = true;
            co_return;
        }
        const std::string code = xmlElementText(body, "errorCode");
        // OnlyPermanentLeasesSupported: ask again, and from now on, for lease 0.
        if (code == "725" && !s->permanentLeaseOnly) {
            s->permanentLeaseOnly = true;
            continue;
        }
        updated.active = false;
        std::string reason;
        if (code == "718")
            reason = "taken by another device";
        else if (!code.empty())
            reason = "UPnP error " + escapeControlBytes(code);
        else if (status != 0)
            reason = "HTTP " + std::to_string(status);
        else
            reason = "no answer";
        log::info("Port mapping: {} port {} not forwarded ({})", protocol, mapping.port, reason);
        co_return;
    }
}

asio::awaitable<void> deleteMappings(StatePtr s)
{
    for (size_t i = 0; i < s->mappings.size(); ++i) {
        if (!s->mappings[i].active)
            continue;
        const Mapping mapping = s->mappings[i];
        int status = 0;
        co_await soap(s, std::string(deletePortMappingAction),
                      deletePortMappingArguments(mapping.port, protocolName(mapping.protocol)), status);
        s->mappings[i].active = false;
    }
}

// Sets the external address from a GetExternalIPAddress answer when it holds
// a usable one.
void takeExternalAddress(PortMapper::State& s, const std::string& body)
{
    boost::system::error_code ec;
    const auto address = asio::ip::make_address_v4(xmlElementText(body, "NewExternalIPAddress"), ec);
    if (ec || address.is_unspecified())
        return;
    const auto b = address.to_bytes();
    uint32_t networkOrder;
    std::memcpy(&networkOrder, b.data(), 4);
    s.externalAddress = networkOrder;
}

std::string mappedState(const PortMapper::State& s, bool allActive)
{
    if (!allActive)
        return "failed";
    if (s.externalAddress) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &*s.externalAddress, 4);
        if (isPrivate(asio::ip::address_v4(b)))
            return "double-nat";
    }
    return "mapped";
}

// Search, map, renew; forever, until stopped or destroyed.
asio::awaitable<void> run(StatePtr s)
{
    bool firstCycle = true;
    for (;;) {
        if (!proceed(*s))
            co_return;
        if (!s->gateway) {
            s->state = "discovering";
            const std::vector<std::string> locations = co_await s->exchanges->discover(s->io);
            for (const std::string& location : locations) {
                if (!proceed(*s))
                    co_return;
                s->gateway = co_await s->exchanges->fetchGateway(s->io, location);
                if (s->gateway) {
                    log::info("Port mapping: UPnP gateway at {}:{}", s->gateway->host, s->gateway->port);
                    break;
                }
            }
        }
        if (!proceed(*s))
            co_return;
        std::chrono::seconds wait;
        if (!s->gateway) {
            if (firstCycle)
                log::info("Port mapping: no UPnP gateway answered");
            s->state = "no-gateway";
            wait = kSearchAgainAfter;
        } else {
            s->wakePending = false;
            bool allActive = true;
            // Ports added during the pass join it: the size is read each time.
            for (size_t i = 0; i < s->mappings.size(); ++i) {
                co_await addMapping(s, i);
                if (!proceed(*s))
                    co_return;
                allActive = allActive && s->mappings[i].active;
            }
            int status = 0;
            const std::string body = co_await soap(s, std::string(getExternalIPAddressAction), {}, status);
            takeExternalAddress(*s, body);
            s->state = mappedState(*s, allActive);
            if (status != 0) {
                wait = kRenewAfter;
            } else {
                s->gateway.reset();
                wait = kRediscoverAfter;
            }
        }
        // Stopped during the last request: no point in arming the timer.
        if (!proceed(*s))
            co_return;
        if (s->wakePending && s->gateway) {
            s->wakePending = false;
        } else {
            // add and stop cancel the timer to end the wait early.
            s->timer.expires_after(wait);
            boost::system::error_code ec;
            co_await s->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        firstCycle = false;
    }
}

asio::awaitable<void> runGuarded(StatePtr s)
{
    std::string failure;
    try {
        co_await run(s);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // The search socket could not be opened or the host name read: this
    // mapper runs no further cycles.
    if (!failure.empty() && s->alive)
        log::debug("Port mapping stopped: {}", failure);
}

asio::awaitable<void> deleteThenFinish(StatePtr s, std::function<void()> done)
{
    try {
        while (s->addInFlight && s->alive) {
            s->settled.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await s->settled.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (s->alive)
            co_await deleteMappings(s);
    } catch (const std::exception&) {
        // Requests report their own failures; the completion is still owed.
    }
    if (s->alive)
        done();
}

}  // namespace

PortMapper::PortMapper(asio::io_context& io, std::string description)
    : PortMapper(io, std::move(description), std::make_unique<Exchanges>())
{
}

PortMapper::PortMapper(asio::io_context& io, std::string description, std::unique_ptr<Exchanges> exchanges)
    : state_(std::make_shared<State>(io, std::move(description), std::move(exchanges)))
{
}

PortMapper::~PortMapper()
{
    state_->alive = false;
    // A sleeping loop or stop wakes, sees the flag and lets the state go.
    state_->timer.cancel();
    state_->settled.cancel();
}

void PortMapper::add(Protocol protocol, uint16_t port)
{
    State& s = *state_;
    if (port == 0 || s.stopping)
        return;
    s.mappings.push_back({protocol, port, false});
    if (!s.running) {
        s.running = true;
        asio::co_spawn(s.io, runGuarded(state_), asio::detached);
        return;
    }
    s.wakePending = true;
    s.timer.cancel();
}

void PortMapper::stop(std::function<void()> done)
{
    State& s = *state_;
    s.stopping = true;
    s.timer.cancel();
    const bool anyActive = std::any_of(s.mappings.begin(), s.mappings.end(), [](const Mapping& m) { return m.active; });
    if (s.gateway && (anyActive || s.addInFlight)) {
        asio::co_spawn(s.io, deleteThenFinish(state_, std::move(done)), asio::detached);
        return;
    }
    done();
}

const std::string& PortMapper::state() const
{
    return state_->state;
}

}  // namespace tulvo::net
