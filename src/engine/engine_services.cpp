// The services the engine makes on first use and owns: the work pool, the
// state directory with the HTTP resume store, and the HTTP client.
#include "core/options.h"
#include "engine/engine.h"
#include "engine/engine_loop_state.h"
#include "engine/state_store.h"
#include "engine/work_pool.h"

namespace tulvo {

Engine::Loop::Loop() = default;
Engine::Loop::~Loop() = default;

WorkPool& Engine::workPool()
{
    if (!loop_->workPool)
        loop_->workPool = std::make_unique<WorkPool>(loop_->io);
    return *loop_->workPool;
}

StateStore& Engine::stateStore()
{
    if (!loop_->stateStore)
        loop_->stateStore = std::make_unique<StateStore>(decideStateDir(options_->get("state-dir")));
    return *loop_->stateStore;
}

void Engine::destroyServices()
{
    // The network and BitTorrent session come first once they exist.
    loop_->stateStore.reset();
    loop_->workPool.reset();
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
    if (loop_->workPool)
        loop_->workPool->join();
}

}  // namespace tulvo
