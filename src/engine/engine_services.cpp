// The services the engine makes on first use and owns: the work pool, the
// state directory with the HTTP resume store, and the HTTP client.
#include "bt/session.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/engine_loop_state.h"
#include "engine/state_store.h"
#include "engine/work_pool.h"
#include "http/client.h"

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

http::Client& Engine::httpClient()
{
    if (!loop_->httpClient)
        loop_->httpClient = std::make_unique<http::Client>(loop_->io, options_);
    return *loop_->httpClient;
}

bt::Session& Engine::btSession()
{
    if (!loop_->btSession)
        loop_->btSession = std::make_unique<bt::Session>(*this);
    return *loop_->btSession;
}

void Engine::destroyServices()
{
    // The eDonkey network comes first once it exists.
    loop_->btSession.reset();
    loop_->httpClient.reset();
    loop_->stateStore.reset();
    loop_->workPool.reset();
}

void Engine::applyOptionsToServices(const std::vector<std::string>& names)
{
    // Only services that exist hear of the change; none is made for it. The
    // eDonkey network follows the BitTorrent session here once it exists.
    if (loop_->httpClient)
        loop_->httpClient->applyOptions();
    if (loop_->btSession)
        loop_->btSession->applyOptions(names);
}

void Engine::shutdownBtSession()
{
    if (loop_->btSession)
        loop_->btSession->shutdown();
}

void Engine::shutdownHttpClient()
{
    if (loop_->httpClient)
        loop_->httpClient->shutdown();
}

void Engine::joinWorkPool()
{
    if (loop_->workPool)
        loop_->workPool->join();
}

}  // namespace tulvo
