// The table of RPC methods and the JSON-RPC 2.0 envelope logic around it:
// single requests and batches, system.multicall, the "token:" secret check,
// synchronous and asynchronous methods. Method tables include this header to
// register their handlers; everything runs on the engine's event loop.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/remote_method.h"
#include "rpc/json.h"

namespace tulvo {
class Engine;
}

namespace tulvo::rpc {

class Dispatcher {
public:
    // Answers an asynchronous method: exactly one of the two, once. Later
    // calls of either are ignored; an error becomes an envelope with code 1.
    using Reply = RemoteReply;

    // Gets the parameter array (token removed; may be changed) and returns
    // the result, or throws a std::exception whose text becomes the error.
    using Handler = std::function<Json(Json& params)>;
    using AsyncHandler = std::function<void(Json& params, Reply reply)>;

    // Runs work later on the loop, after what is already waiting there.
    using Defer = std::function<void(std::function<void()>)>;
    // Runs `job` on another thread, then `done` on the loop.
    using Offload = std::function<void(std::function<void()> job, std::function<void()> done)>;

    // Reads rpc-secret from the engine's global options on every call;
    // batches give the engine's loop back between slices, large texts are
    // parsed on the engine's work pool.
    explicit Dispatcher(Engine& engine);
    // The secret comes from the function on every call. Without `defer` a
    // batch is worked through in one go; without `offload` every text is
    // parsed where it arrives.
    explicit Dispatcher(std::function<std::string()> secret, Defer defer = {}, Offload offload = {});
    ~Dispatcher();

    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    void add(std::string name, Handler handler);
    void addAsync(std::string name, AsyncHandler handler);

    // Synchronous names, then asynchronous ones, each in registration order.
    std::vector<std::string> listMethods() const;
    static std::vector<std::string> notifications();

    // Takes a leading "token:" parameter off and checks it; throws
    // "Unauthorized".
    void authorize(const std::string& method, Json& params) const;
    // system.multicall or a synchronous method; throws on failure.
    Json invoke(const std::string& method, Json params);
    // One request object, synchronous methods only.
    Json call(const Json& request);
    // An object gives one envelope, an array an array of envelopes.
    Json handle(const Json& request);
    // Text in, text out; the reply may come later (asynchronous methods,
    // batches and multicalls worked through in slices, large texts parsed
    // off the loop, which is why the text is handed over).
    void handle(std::string text, std::function<void(std::string)> reply);
    // Value in, value out; the entry of the XML-RPC route.
    void respond(const Json& request, std::function<void(Json)> reply);

    // How long one slice of a batch or multicall may hold the loop.
    void setSliceTime(std::chrono::steady_clock::duration time) { sliceTime_ = time; }

    static Json errorEnvelope(const Json& id, int64_t code, std::string_view message);
    static Json resultEnvelope(const Json& id, Json value);
    // Replaces every string value that is not valid UTF-8 by its repaired copy.
    static void repairStrings(Json& value);

    // Client text made fit for the log: control bytes escaped, the secret
    // masked.
    std::string loggable(std::string_view text) const;

private:
    class Batch;

    const Handler* findHandler(std::string_view name) const;
    const AsyncHandler* findAsyncHandler(std::string_view name) const;
    // The asynchronous method a request object names, if any.
    const AsyncHandler* asyncTarget(const Json& request) const;
    void respondLater(const Json& request, const AsyncHandler& handler, std::function<void(Json)> reply);
    // The text entry once its text is parsed (or not).
    void answerText(std::optional<Json> request, std::function<void(std::string)> reply);
    Json multicall(Json& params);
    // One multicall entry's result: [value], or {"code": 1, "message": ...}.
    Json multicallEntry(const Json& entry);
    void logFailure(std::string_view method, std::string_view message) const;

    std::function<std::string()> secret_;
    Defer defer_;
    Offload offload_;
    std::chrono::steady_clock::duration sliceTime_ = std::chrono::milliseconds(20);
    // Work deferred to the loop finds out whether the dispatcher is still there.
    std::shared_ptr<Dispatcher*> self_;
    std::vector<std::pair<std::string, Handler>> handlers_;
    std::vector<std::pair<std::string, AsyncHandler>> asyncHandlers_;
};

}  // namespace tulvo::rpc
