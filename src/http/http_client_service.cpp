// The curl client as one of the engine's services: made on first use, told
// of global option changes, shut down in the engine's order.
#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/engine_service.h"
#include "http/http_client.h"
#include "http/register_kinds.h"

namespace tulvo::http {

namespace {

struct HttpClientService final : EngineService {
    static constexpr ServiceRank rank = clientRank;

    explicit HttpClientService(Engine& engine) : client(engine) {}

    void applyOptions(const std::vector<std::string>&) override { client.applyOptions(); }
    void shutdown(std::function<void()> done) override
    {
        client.shutdown();
        done();
    }

    HttpClient client;
};

}  // namespace

HttpClient& client(Engine& engine) { return useService<HttpClientService>(engine).client; }

}  // namespace tulvo::http
