// A service the engine makes on first use and owns until it is destroyed, one
// per protocol that needs one (a session, a network node, a transfer client).
// The engine names none of their types; each protocol's accessor in its own
// folder makes its service through useService, in the spirit of asio's
// use_service, and its kind (protocol_kind.h) declares the rank.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tulvo {

// Where a service stands in the order in which the engine shuts its services
// down and destroys them, lowest first. Ranks below afterShutdownHold stop
// once the session file is saved; the others only after what holds the
// shutdown has let go, because what it waits for (answers the RPC server
// still owes) may need them. Each protocol picks its service's rank.
enum class ServiceRank : int {};
inline constexpr ServiceRank afterShutdownHold{100};

class EngineService {
public:
    virtual ~EngineService();
    // After the global values named changed; only services that exist hear it.
    virtual void applyOptions(const std::vector<std::string>& names) = 0;
    // Ends the service's work and calls done once, at once or on a later turn
    // of the loop (a network service may wait for its port mappings to go).
    virtual void shutdown(std::function<void()> done) = 0;
};

// The engine's service of type S (a subclass of EngineService with a static
// member rank and a constructor taking the Engine), made on first use. When
// the constructor throws, the error reaches the caller and no service is
// kept, so the next call tries again.
template <typename S>
S& useService(Engine& engine)
{
    if (EngineService* existing = engine.findService(S::rank))
        return static_cast<S&>(*existing);
    return static_cast<S&>(engine.addService(S::rank, std::make_unique<S>(engine)));
}

// The service of type S when it exists; never makes it.
template <typename S>
S* existingService(Engine& engine)
{
    return static_cast<S*>(engine.findService(S::rank));
}

}  // namespace tulvo
