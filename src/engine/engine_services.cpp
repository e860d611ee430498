// The services the engine makes on first use and owns: the work pool, the
// state directory with its resume store, and the protocols' services, which
// the protocols make through useService and the engine knows only by rank.
#include "core/options.h"
#include "engine/engine.h"
#include "engine/engine_loop_state.h"
#include "engine/engine_service.h"
#include "engine/state_store.h"
#include "engine/protocol_kind.h"
#include "engine/work_pool.h"

namespace tulvo {

EngineService::~EngineService() = default;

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

EngineService* Engine::findService(ServiceRank rank) const
{
    auto it = loop_->services.find(static_cast<int>(rank));
    return it == loop_->services.end() ? nullptr : it->second.get();
}

EngineService& Engine::addService(ServiceRank rank, std::unique_ptr<EngineService> service)
{
    auto& slot = loop_->services[static_cast<int>(rank)];
    if (!slot)
        slot = std::move(service);
    return *slot;
}

ProtocolList& Engine::protocols() { return loop_->protocols; }
const ProtocolList& Engine::protocols() const { return loop_->protocols; }

void Engine::destroyServices()
{
    // In rank order, as they shut down, then the state store and the work
    // pool.
    while (!loop_->services.empty())
        loop_->services.erase(loop_->services.begin());
    loop_->stateStore.reset();
    loop_->workPool.reset();
}

void Engine::applyOptionsToServices(const std::vector<std::string>& names)
{
    // Only services that exist hear of the change; none is made for it.
    for (auto& [rank, service] : loop_->services)
        service->applyOptions(names);
}

void Engine::shutdownServices(int from, int below, std::function<void()> then)
{
    auto it = loop_->services.lower_bound(from);
    if (it == loop_->services.end() || it->first >= below) {
        then();
        return;
    }
    // A service may finish on a later turn of the loop; the engine may be
    // gone by then.
    const int next = it->first + 1;
    it->second->shutdown([alive = std::weak_ptr<Engine*>(self_), next, below, then = std::move(then)]() mutable {
        if (auto engine = alive.lock())
            (*engine)->shutdownServices(next, below, std::move(then));
    });
}

void Engine::joinWorkPool()
{
    if (loop_->workPool)
        loop_->workPool->join();
}

}  // namespace tulvo
