// What the start-up driver needs to run the RPC interface, without the JSON
// and networking headers behind it.
#pragma once

#include <memory>

#include "rpc/server.h"

namespace tulvo {
class Engine;
}

namespace tulvo::rpc {

class Dispatcher;

struct DispatcherDeleter {
    void operator()(Dispatcher* dispatcher) const noexcept;
};
using DispatcherPtr = std::unique_ptr<Dispatcher, DispatcherDeleter>;

DispatcherPtr makeDispatcher(Engine& engine);

// Registers every method table, then the "system." methods; once, before
// the server starts.
void registerMethods(Dispatcher& dispatcher, Engine& engine);

}  // namespace tulvo::rpc
