// A service the engine makes on first use and owns until it is destroyed: the
// BitTorrent session, the eDonkey network, the curl client. The engine names
// none of their types; each protocol's accessor in its own folder (for
// example http::client(Engine&)) makes its service through useService, in
// the spirit of asio's use_service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace tulvo {

// The fixed order in which the engine shuts its services down and destroys
// them: the BitTorrent session and the eDonkey network once the session file
// is saved, the curl client after what holds the shutdown (answers the RPC
// server still owes may need it).
enum class ServiceRank : int {
    BtSession = 0,
    Ed2kNetwork = 1,
    CurlClient = 2,
};

class EngineService {
public:
    virtual ~EngineService();
    // After the global values named changed; only services that exist hear it.
    virtual void applyOptions(const std::vector<std::string>& names) = 0;
    // Ends the service's work and calls done once, at once or on a later turn
    // of the loop (the eDonkey network waits for its port mappings to go).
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
