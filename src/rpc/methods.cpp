// The registrar: every method table goes into the dispatcher here, in a fixed
// order, and the "system." methods that describe the table come last.
#include "core/options.h"
#include "engine/engine.h"
#include "rpc/dispatcher.h"
#include "rpc/rpc.h"

namespace tulvo::rpc {

Dispatcher::Dispatcher(Engine& engine)
    : Dispatcher([&engine] { return engine.options()->get("rpc-secret"); })
{
}

void DispatcherDeleter::operator()(Dispatcher* dispatcher) const noexcept
{
    delete dispatcher;
}

DispatcherPtr makeDispatcher(Engine& engine)
{
    return DispatcherPtr(new Dispatcher(engine));
}

namespace {

Json textArray(const std::vector<std::string>& texts)
{
    Json array = Json::array();
    for (const auto& text : texts)
        array.push_back(text);
    return array;
}

void registerSystemMethods(Dispatcher& dispatcher)
{
    dispatcher.add("system.listMethods",
                   [&dispatcher](Json&) { return textArray(dispatcher.listMethods()); });
    dispatcher.add("system.listNotifications",
                   [](Json&) { return textArray(Dispatcher::notifications()); });
}

}  // namespace

void registerMethods(Dispatcher& dispatcher, Engine&)
{
    registerSystemMethods(dispatcher);
}

}  // namespace tulvo::rpc
