// The method tables on an engine bench: scripted downloads, the program's
// protocols registered, the real dispatcher with every registered method,
// calls made as a client makes them.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "app/protocols.h"
#include "engine/engine_bench.h"
#include "rpc/dispatcher.h"
#include "rpc/json.h"
#include "rpc/rpc.h"

namespace tulvo::rpc::test {

using tulvo::test::Bench;
using tulvo::test::TestTask;

struct MethodBench : Bench {
    explicit MethodBench(const OptionPairs& globals = {}) : Bench(globals), dispatcher(makeDispatcher(*engine))
    {
        registerProtocols(engine->protocols());
        registerMethods(*dispatcher, *engine);
    }

    // The answer's "result", or the error message prefixed with "error: ".
    Json call(const std::string& method, Json params = Json::array())
    {
        Json request = Json::object();
        request["id"] = 1;
        request["method"] = method;
        request["params"] = std::move(params);
        Json envelope = dispatcher->handle(request);
        if (envelope.contains("error"))
            return "error: " + envelope["error"]["message"].get<std::string>();
        return envelope["result"];
    }

    // GIDs of a list of status objects.
    static std::vector<std::string> gids(const Json& statuses)
    {
        std::vector<std::string> out;
        for (const auto& status : statuses)
            out.push_back(status.value("gid", std::string("?")));
        return out;
    }

    DispatcherPtr dispatcher;
};

}  // namespace tulvo::rpc::test
