// Keeps the eDonkey listening ports forwarded on a UPnP Internet Gateway
// Device: finds the gateway, asks it to forward every added port, renews the
// forwarding, tells whether the gateway itself sits behind another NAT, and
// deletes its mappings when stopped. All of it runs on the loop it is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tulvo::net {

class PortMapper {
public:
    enum class Protocol : uint32_t { TCP = 0, UDP = 1 };

    // The exchanges with the gateway (search, description, SOAP); a test
    // gives its own. Defined in port_mapper_exchanges.h.
    struct Exchanges;
    struct Mapping;
    // The mapper's state, shared with its coroutines so that a request still
    // in flight when the mapper goes writes into memory that is still there.
    struct State;

    // Inert until the first add; sends nothing before that.
    PortMapper(boost::asio::io_context& io, std::string description);
    PortMapper(boost::asio::io_context& io, std::string description, std::unique_ptr<Exchanges> exchanges);
    // Sends nothing: a running loop or deletion ends at its next check, and
    // a stop completion still owed is never called.
    ~PortMapper();

    PortMapper(const PortMapper&) = delete;
    PortMapper& operator=(const PortMapper&) = delete;

    // Forwards the port (external and internal alike). Port 0 and any add
    // after stop are ignored; a port added twice is mapped twice.
    void add(Protocol protocol, uint16_t port);
    // Deletes the active mappings at the gateway, then calls done once: at
    // once when there is nothing to delete, else after the deletions (never
    // when the mapper is destroyed before they end).
    void stop(std::function<void()> done);
    // "discovering", "no-gateway", "mapped", "double-nat" or "failed".
    const std::string& state() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tulvo::net
