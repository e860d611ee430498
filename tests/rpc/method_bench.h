// The method tables on an engine bench: scripted downloads, the protocols'
// kinds registered as the program registers them (and any a test adds after
// them), the real dispatcher with every registered method, calls made as a
// client makes them.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "bt/register_kinds.h"
#include "ed2k/register_kinds.h"
#include "engine/engine_bench.h"
#include "engine/protocol_kind.h"
#include "http/register_kinds.h"
#include "media/register_kinds.h"
#include "rpc/dispatcher.h"
#include "rpc/json.h"
#include "rpc/rpc.h"

namespace tulvo::rpc::test {

using tulvo::test::Bench;
using tulvo::test::TestTask;

// The protocols in the program's order (src/app/protocols.cpp): the method
// list and the version answer follow it.
inline void registerProtocolKinds(ProtocolList& protocols)
{
    bt::registerKinds(protocols);
    http::registerKinds(protocols);
    media::registerKinds(protocols);
    ed2k::registerKinds(protocols);
}

struct MethodBench : Bench {
    explicit MethodBench(const OptionPairs& globals = {}, std::vector<ProtocolKind> more = {})
        : Bench(globals), dispatcher(makeDispatcher(*engine))
    {
        registerProtocolKinds(engine->protocols());
        for (ProtocolKind& kind : more)
            engine->protocols().add(std::move(kind));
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
