// The services the engine makes on first use and owns: the work pool, the
// state directory with the HTTP resume store, and the HTTP client.
#include "core/options.h"
#include "engine/engine.h"
#include "engine/engine_loop_state.h"
#include "core/error.h"

namespace tulvo {

Engine::Loop::Loop() = default;
Engine::Loop::~Loop() = default;

// The work pool and the state store are made here once the file layer lands.
void Engine::moveDownload(const TaskPtr&, const std::string&, std::function<void(const std::string&)>)
{
    throwError(ErrorCode::Generic, "This download cannot be moved");
}

void Engine::startMove(const TaskPtr&)
{
}

void Engine::destroyServices()
{
    // The network and BitTorrent session come first once they exist.
}

void Engine::applyOptionsToServices(const std::vector<std::string>&)
{
    // The HTTP client, the BitTorrent session and the eDonkey network take
    // their options here as each of them comes to exist.
}

void Engine::shutdownHttpClient()
{
}

void Engine::joinWorkPool()
{
}

}  // namespace tulvo
