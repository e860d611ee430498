// The table of RPC methods and the JSON-RPC 2.0 envelope logic around it:
// single requests and batches, system.multicall, the "token:" secret check,
// synchronous and asynchronous methods. Method tables include this header to
// register their handlers; everything runs on the engine's event loop.
#pragma once

#include <chrono>
#include <deque>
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
    // The elements of a long list answer, one per call; none after the last.
    using ListNext = std::function<std::optional<Json>()>;
    // Gets the parameter array like a Handler (and throws like one) and
    // returns what gives the elements of the result, an array.
    using ListHandler = std::function<ListNext(Json& params)>;

    // A method with a long part: `away` runs on the work pool (and must
    // touch nothing of the engine), then `step` on the loop, called until it
    // gives the result. Either may throw like a Handler. Where the result is
    // a long list, `list` gives it element by element once `step` has given
    // a value (left unused), and the text entry writes it in slices as it
    // does a list method's.
    struct Staged {
        std::function<void()> away;
        std::function<std::optional<Json>()> step;
        ListNext list;
    };
    // Gets the parameter array like a Handler (and throws like one, before
    // anything is under way).
    using StagedHandler = std::function<Staged(Json& params)>;

    // Runs work later on the loop, after what is already waiting there.
    using Defer = std::function<void(std::function<void()>)>;
    // Runs `job` on another thread, then `done` on the loop.
    using Offload = std::function<void(std::function<void()> job, std::function<void()> done)>;
    // Whether the answers waiting to be sent may grow by the answer a long
    // batch is building (its bytes so far); asked before each of its slices.
    using OutputGate = std::function<bool(size_t answerBytes)>;

    // What a method does to the program. Without a secret, the GET form runs
    // only methods that change nothing: any local program that follows a
    // redirect, or shows an image, can send such a GET.
    enum class Effect { Changes, ChangesNothing };
    // Where a request came from.
    enum class Channel { Body, Query };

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

    void add(std::string name, Handler handler, Effect effect = Effect::Changes);
    void addAsync(std::string name, AsyncHandler handler, Effect effect = Effect::Changes);
    // A synchronous method whose answer may be a long list: the text entry
    // writes it element by element, in slices like a batch's, so that
    // neither building nor writing it holds the loop; elsewhere (a batch's
    // value form, a multicall) the list is built whole.
    void addList(std::string name, ListHandler handler, Effect effect = Effect::Changes);

    // A synchronous method whose work may be long (a large document to read,
    // many downloads to make): as a request or a batch element its steps run
    // in the slices of a batch, with the loop given back between them and
    // while the pool does its part; inside a multicall it runs in one go.
    void addStaged(std::string name, StagedHandler handler, Effect effect = Effect::Changes);

    // Synchronous names, then asynchronous ones, each in registration order.
    std::vector<std::string> listMethods() const;
    static std::vector<std::string> notifications();

    // Takes a leading "token:" parameter off and checks it; throws
    // "Unauthorized".
    void authorize(const std::string& method, Json& params) const;
    // system.multicall or a synchronous method; throws on failure.
    Json invoke(const std::string& method, Json params, Channel channel = Channel::Body);
    // One request object, synchronous methods only.
    Json call(const Json& request);
    // An object gives one envelope, an array an array of envelopes.
    Json handle(const Json& request);
    // Text in, text out; the reply may come later (asynchronous methods,
    // batches and multicalls worked through in slices, large texts parsed
    // off the loop, which is why the text is handed over). Work of a client
    // given here that is still waiting when the client has gone is dropped.
    void handle(std::string text, std::function<void(std::string)> reply, Channel channel = Channel::Body,
                std::weak_ptr<const void> client = {});
    // Value in, value out; the entry of the XML-RPC route.
    void respond(const Json& request, std::function<void(Json)> reply);

    // Runs `job` off the loop where there is a pool (else at once), then
    // `done` on the loop: for the transport's own large documents.
    void offload(std::function<void()> job, std::function<void()> done);

    // How long one slice of a batch or multicall may hold the loop.
    void setSliceTime(std::chrono::steady_clock::duration time) { sliceTime_ = time; }
    // Long batches wait while the gate is shut, until outputDrained.
    void setOutputGate(OutputGate gate) { gate_ = std::move(gate); }
    // Answers waiting to be sent went out or were dropped: work held back by
    // the gate may go on.
    void outputDrained();
    // Drops the waiting work of clients that have gone (its memory with it).
    void dropAbandoned();
    // Whether work waits for the gate.
    bool waitingForOutput() const { return held_; }
    // Whether no batch, multicall or large text is waiting its turn.
    bool idle() const { return queue_.empty(); }

    static Json errorEnvelope(const Json& id, int64_t code, std::string_view message);
    static Json resultEnvelope(const Json& id, Json value);
    // Replaces every string value that is not valid UTF-8 by its repaired copy.
    static void repairStrings(Json& value);

    // Client text made fit for the log: control bytes escaped, the secret
    // masked.
    std::string loggable(std::string_view text) const;

private:
    class Batch;
    struct Method {
        std::string name;
        Handler handler;
        Effect effect;
        ListHandler list;  // set for a list method; handler builds it whole
        StagedHandler staged;  // set for a staged method; handler runs it whole
    };
    struct AsyncMethod {
        std::string name;
        AsyncHandler handler;
        Effect effect;
    };
    // A batch or multicall that takes more than one slice, or a large text
    // still to be parsed: worked through one at a time, in the order they
    // came, one slice per turn of the loop.
    // Whose a piece of work is, when the transport said.
    struct Owner {
        std::weak_ptr<const void> client;
        bool watched = false;
        bool gone() const { return watched && client.expired(); }
    };
    struct Work {
        std::shared_ptr<Batch> batch;  // null until the text is parsed
        std::string text;
        std::function<void(std::string)> reply;
        Channel channel = Channel::Body;
        Owner owner;
        bool parsing = false;
    };

    const Method* findHandler(std::string_view name) const;
    const AsyncMethod* findAsyncHandler(std::string_view name) const;
    // The asynchronous method a request object names, if any.
    const AsyncMethod* asyncTarget(const Json& request) const;
    // Refuses a method that changes something to the GET form of a program
    // without a secret.
    void admit(const std::string& method, Effect effect, Channel channel) const;
    void respondLater(Json& request, const AsyncMethod& method, Channel channel, std::function<void(Json)> reply);
    // One request object of a batch, taken apart as it is answered.
    Json callTaking(Json& request, Channel channel);
    // A request object that names a list method, checked and started: the
    // elements to come, or else the error envelope in `failure`. Nothing
    // when the request names no list method (or none as it should).
    std::optional<ListNext> startList(Json& request, Channel channel, Json& id, Json& failure);
    // The same for a staged method: its work, or the error envelope.
    std::optional<Staged> startStaged(Json& request, Channel channel, Json& id, Json& failure);
    // What both kinds share: the request names a method of the kind `has`
    // picks, with params as an array or none; its id is taken, the call is
    // authorised and admitted, then `begin` starts it.
    template <typename Next>
    std::optional<Next> startLong(Json& request, Channel channel, Json& id, Json& failure,
                                  bool (*has)(const Method&), const std::function<Next(const Method&, Json&)>& begin);
    // Whether staged work goes to the pool and the batch waits for it.
    bool pooled() const { return defer_ && offload_; }
    Json invokeOn(const std::string& method, Json& params, Channel channel);
    // Frees a large value on the pool when there is one, else here.
    void discard(Json value);
    // The text entry once its text is parsed (or not).
    void answerText(std::optional<Json> request, std::function<void(std::string)> reply, Channel channel,
                    Owner owner);
    // A batch's first slice at once, the rest in the queue.
    void startBatch(std::shared_ptr<Batch> batch, Owner owner);
    void schedule();
    void runQueue();
    void parseFront();
    void parsedFront(std::optional<Json> request);
    Json multicall(Json& params, Channel channel);
    // One multicall entry's result: [value], or {"code": 1, "message": ...}.
    Json multicallEntry(Json& entry, Channel channel);
    void logFailure(std::string_view method, std::string_view message) const;

    std::function<std::string()> secret_;
    Defer defer_;
    Offload offload_;
    OutputGate gate_;
    // Short: another client's request passes through the loop several times
    // (read, answer, write) and may wait a slice each time.
    std::chrono::steady_clock::duration sliceTime_ = std::chrono::milliseconds(5);
    // Work deferred to the loop finds out whether the dispatcher is still there.
    std::shared_ptr<Dispatcher*> self_;
    std::vector<Method> handlers_;
    std::vector<AsyncMethod> asyncHandlers_;
    std::deque<Work> queue_;
    bool scheduled_ = false;  // a turn of the queue waits on the loop
    bool held_ = false;       // the gate is shut
};

}  // namespace tulvo::rpc
