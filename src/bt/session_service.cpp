// The BitTorrent session as one of the engine's services: made on first use,
// told of global option changes, shut down first in the engine's order.
#include <functional>
#include <string>
#include <vector>

#include "bt/register_kinds.h"
#include "bt/session.h"
#include "engine/engine.h"
#include "engine/engine_service.h"

namespace tulvo::bt {

namespace {

struct SessionService final : EngineService {
    static constexpr ServiceRank rank = sessionRank;

    explicit SessionService(Engine& engine) : session(engine) {}

    void applyOptions(const std::vector<std::string>& names) override { session.applyOptions(names); }
    void shutdown(std::function<void()> done) override
    {
        session.shutdown();
        done();
    }

    Session session;
};

}  // namespace

Session& session(Engine& engine) { return useService<SessionService>(engine).session; }

}  // namespace tulvo::bt
