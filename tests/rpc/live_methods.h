// A live engine with the download creation and control method groups on a
// dispatcher, and helpers that call a method by name the way a client would,
// synchronous or asynchronous, running the engine's loop until the answer is
// there.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/options.h"
#include "engine/engine.h"
#include "engine/engine_bench.h"
#include "bt/register_kinds.h"
#include "http/register_kinds.h"
#include "http/servers.h"
#include "rpc/dispatcher.h"
#include "rpc/json.h"
#include "rpc/method_tables.h"

namespace tulvo::rpc::test {

using tulvo::test::TempDir;

struct LiveMethods {
    explicit LiveMethods(OptionPairs globals = {})
        : bench(withDirs(std::move(globals))), dispatcher([this] { return secret; })
    {
        Engine& engine = *bench.engine;
        bt::registerKinds(engine.protocols());
        http::registerKinds(engine.protocols());
        registerCreationMethods(dispatcher, engine);
        registerControlMethods(dispatcher, engine);
        registerQueueMethods(dispatcher, engine);
        registerResultMethods(dispatcher, engine);
        registerResolveFilename(dispatcher, engine);
    }

    OptionPairs withDirs(OptionPairs globals)
    {
        // No UPnP search from unit tests, whichever method builds the eDonkey node.
        globals.insert(globals.begin(),
                       {{"state-dir", state.path()}, {"dir", downloads.path()}, {"ed2k-port-mapping", "false"}});
        return globals;
    }

    Engine& engine() { return *bench.engine; }

    static Json jsonOf(const std::string& text)
    {
        auto value = parseJson(text);
        if (!value)
            throw std::runtime_error("bad JSON in a test: " + text);
        return *value;
    }

    // A synchronous method's result; throws what the method throws.
    Json call(const std::string& method, const std::string& params = "[]")
    {
        return dispatcher.invoke(method, jsonOf(params));
    }

    // The failure text of a call that must fail; "" when it answered.
    std::string failure(const std::string& method, const std::string& params = "[]")
    {
        try {
            call(method, params);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "";
    }

    // Sends the request of an asynchronous method; the envelope arrives in
    // the slot when the answer comes.
    void send(const std::string& method, const std::string& params, std::optional<Json>& slot)
    {
        Json request = Json::object();
        request["jsonrpc"] = "2.0";
        request["id"] = 1;
        request["method"] = method;
        request["params"] = jsonOf(params);
        dispatcher.respond(request, [&slot](Json envelope) { slot = std::move(envelope); });
    }

    // Runs the loop until the slot is filled; fails only a hang.
    Json await(std::optional<Json>& slot)
    {
        auto& io = engine().ioContext();
        auto guard = boost::asio::make_work_guard(io);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!slot && std::chrono::steady_clock::now() < deadline) {
            io.restart();
            io.run_one_for(std::chrono::milliseconds(200));
        }
        if (!slot)
            throw std::runtime_error("no answer");
        return *slot;
    }

    // An asynchronous call's envelope, {"id":1,...,"result":...} or "error".
    Json callAsync(const std::string& method, const std::string& params)
    {
        std::optional<Json> slot;
        send(method, params, slot);
        return await(slot);
    }

    TempDir state;
    TempDir downloads;
    tulvo::test::Bench bench;
    std::string secret;
    Dispatcher dispatcher;
};

}  // namespace tulvo::rpc::test
