// The option, session and program methods of the core table and the two
// "system." methods that describe the table.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/error.h"
#include "core/option_table.h"
#include "core/options.h"
#include "core/usage.h"
#include "engine/engine.h"
#include "engine/protocol_kind.h"
#include "engine/remote_params.h"
#include "rpc/dispatcher.h"
#include "rpc/method_tables.h"
#include "rpc/option_guard.h"

namespace tulvo::rpc {

namespace {

constexpr std::string_view rpcVersion = "1.1.0";
constexpr std::string_view ok = "OK";

Json textArray(const std::vector<std::string>& texts)
{
    Json array = Json::array();
    for (const auto& text : texts)
        array.push_back(text);
    return array;
}

// Every option with a value, by name in byte order; secret rows are never
// shown, whoever asks.
Json optionValues(const Options& options, bool perTaskOnly)
{
    std::map<std::string, std::string> values;
    for (const OptionDef& row : optionTable()) {
        if (row.has(OptionFlag::Secret) || (perTaskOnly && !row.has(OptionFlag::PerTask)))
            continue;
        std::string value = options.get(row.name);
        if (!value.empty())
            values.emplace(row.name, std::move(value));
    }
    Json object = Json::object();
    for (auto& [name, value] : values)
        object[name] = std::move(value);
    return object;
}

bool secretSet(const Engine& engine)
{
    return !engine.options()->isEmpty("rpc-secret");
}

Json changeOption(Engine& engine, const Json& params)
{
    const TaskPtr task = taskParam(engine, params, 0);
    const OptionPairs pairs = optionsParam(params, 1);
    // Options naming a program are global only, so they are skipped here.
    for (const auto& [name, value] : pairs) {
        const OptionDef* row = findOption(name);
        if (!row)
            throwError(ErrorCode::Generic, "Unknown option {}", name);
        if (!row->has(OptionFlag::PerTask))
            continue;
        task->options()->set(name, value);
        if (task->state() == TaskState::Active && row->has(OptionFlag::Live))
            task->optionChanged(name);
    }
    return ok;
}

Json changeGlobalOption(Engine& engine, const Json& params)
{
    const OptionPairs pairs = optionsParam(params, 0);
    refuseProgramOptions(pairs, secretSet(engine));
    Options& global = *engine.options();
    std::vector<std::string> changed;
    for (const auto& [name, value] : pairs) {
        const OptionDef* row = findOption(name);
        if (!row) {
            // Old names are rewritten, retired ones ignored, others refused.
            global.set(name, value);
            continue;
        }
        if (!row->has(OptionFlag::PerTask) && !row->has(OptionFlag::Global))
            continue;  // start-up only
        global.set(name, value);
        changed.push_back(name);
    }
    engine.changeGlobalOption(changed);
    return ok;
}

Json version(const Engine& engine)
{
    Json answer = Json::object();
    answer["version"] = versionString();
    answer["product"] = "tulvex";
    answer["rpcVersion"] = rpcVersion;
    // The same list the version text prints: what this build can download.
    answer["enabledFeatures"] = textArray(enabledFeatures(engine.protocols().features()));
    // Lists that registered protocols add, each under its own key.
    for (const ProtocolKind& kind : engine.protocols().kinds())
        for (const auto& [name, texts] : kind.versionLists)
            answer[name] = textArray(texts);
    answer["downloadFeatures"] = Json::array({"filename-hints", "filename-resolution"});
    return answer;
}

// Made on first use and kept for the life of the process.
const std::string& sessionId()
{
    static const std::string id = [] {
        std::random_device random;
        const uint32_t a = random(), b = random(), c = random(), d = random();
        return fmt::format("{:08x}{:08x}{:08x}{:08x}", a, b, c, d);
    }();
    return id;
}

Json saveSession(Engine& engine)
{
    if (engine.options()->isEmpty("save-session"))
        throwError(ErrorCode::Generic, "Filename is not given.");
    if (!engine.saveSession())
        throwError(ErrorCode::Generic, "Failed to save the session.");
    return ok;
}

}  // namespace

void registerOptionMethods(Dispatcher& dispatcher, Engine& engine)
{
    constexpr auto reads = Dispatcher::Effect::ChangesNothing;
    dispatcher.add(
        "tulvo.getOption",
        [&engine](Json& params) { return optionValues(*taskParam(engine, params, 0)->options(), true); }, reads);
    dispatcher.add("tulvo.changeOption", [&engine](Json& params) { return changeOption(engine, params); });
    dispatcher.add("tulvo.getGlobalOption", [&engine](Json&) { return optionValues(*engine.options(), false); },
                   reads);
    dispatcher.add("tulvo.changeGlobalOption",
                   [&engine](Json& params) { return changeGlobalOption(engine, params); });
}

void registerProgramMethods(Dispatcher& dispatcher, Engine& engine)
{
    constexpr auto reads = Dispatcher::Effect::ChangesNothing;
    dispatcher.add("tulvo.getVersion", [&engine](Json&) { return version(engine); }, reads);
    dispatcher.add(
        "tulvo.getSessionInfo",
        [](Json&) {
            Json answer = Json::object();
            answer["sessionId"] = sessionId();
            return answer;
        },
        reads);
    // The answer still reaches the client: the engine finishes only once the
    // server has written what it owes.
    dispatcher.add("tulvo.shutdown", [&engine](Json&) {
        engine.shutdown(false);
        return Json(ok);
    });
    dispatcher.add("tulvo.forceShutdown", [&engine](Json&) {
        engine.shutdown(true);
        return Json(ok);
    });
    dispatcher.add("tulvo.saveSession", [&engine](Json&) { return saveSession(engine); });
}

void registerSystemMethods(Dispatcher& dispatcher)
{
    constexpr auto reads = Dispatcher::Effect::ChangesNothing;
    dispatcher.add(
        "system.listMethods",
        [&dispatcher](Json&) {
            Json names = textArray(dispatcher.listMethods());
            names.push_back("system.multicall");  // the dispatcher's own
            return names;
        },
        reads);
    dispatcher.add(
        "system.listNotifications", [](Json&) { return textArray(Dispatcher::notifications()); }, reads);
}

}  // namespace tulvo::rpc
