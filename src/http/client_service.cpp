// The curl client as one of the engine's services: made on first use, told
// of global option changes, shut down in the engine's order.
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_service.h"
#include "http/client.h"
#include "http/register_kinds.h"

namespace tulvo::http {

namespace {

struct ClientService final : EngineService {
    static constexpr ServiceRank rank = clientRank;

    explicit ClientService(Engine& engine) : client(engine) {}

    void applyOptions(const std::vector<std::string>&) override { client.applyOptions(); }
    void shutdown(std::function<void()> done) override
    {
        client.shutdown();
        done();
    }

    Client client;
};

}  // namespace

Client& client(Engine& engine) { return useService<ClientService>(engine).client; }

}  // namespace tulvo::http
