// A remote-control method as a protocol offers it: a name and a handler the
// RPC interface lists and calls without knowing the protocol, so that the
// protocol's own task types and services stay in its folder.
#pragma once

#include <functional>
#include <string>

#include "engine/task.h"

namespace tulvo {

class Engine;

// Answers an asynchronous method: exactly one of the two, once. Later calls
// of either are ignored.
struct RemoteReply {
    std::function<void(Json)> result;
    std::function<void(std::string)> error;
};

struct RemoteMethod {
    std::string name;
    // Gets the parameter array (token removed; may be changed) and returns
    // the result, or throws an Error whose text the client gets. Exactly one
    // of the two is set; an asynchronous one answers through the reply, or
    // throws before it has started.
    std::function<Json(Engine&, Json& params)> call = {};
    std::function<void(Engine&, Json& params, RemoteReply reply)> callAsync = {};
    // It only reads: without a secret, the RPC interface's GET form (which
    // any local program that follows a redirect can send) runs only these.
    bool changesNothing = false;
};

}  // namespace tulvo
