// The registrar: every method table goes into the dispatcher here, in a fixed
// order, and the "system." methods that describe the table come last.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/options.h"
#include "engine/engine.h"
#include "engine/protocol_kind.h"
#include "engine/work_pool.h"
#include "rpc/dispatcher.h"
#include "rpc/method_tables.h"
#include "rpc/rpc.h"

namespace tulvo::rpc {

// Ties a dispatcher to one engine and fills it with every method. The constructor passes on three
// callables: the secret, read from the options each time it is asked for; a post onto the engine's
// io_context; and a runner that sends a job to the work pool and its done step through
// pool.complete. registerMethods then adds the tables in order. The lambdas hold the engine by
// reference, so it must outlive the dispatcher.
Dispatcher::Dispatcher(Engine& engine)
    : Dispatcher([&engine] { return engine.options()->get("rpc-secret"); },
                 [&engine](std::function<void()> work) { boost::asio::post(engine.ioContext(), std::move(work)); },
                 [&engine](std::function<void()> job, std::function<void()> done) {
                     WorkPool& pool = engine.workPool();
                     // Counted before the post, so that no worker can finish a job the pool has
                     // not yet counted; jobCompleted is the matching call and runs before done.
                     pool.jobPosted();
                     pool.post([&pool, job = std::move(job), done = std::move(done)]() mutable {
                         job();
                         pool.complete([&pool, done = std::move(done)] {
                             pool.jobCompleted();
                             done();
                         });
                     });
                 })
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

void addRemoteMethod(Dispatcher& dispatcher, Engine& engine, const RemoteMethod& method)
{
    const auto effect = method.changesNothing ? Dispatcher::Effect::ChangesNothing : Dispatcher::Effect::Changes;
    // callAsync is used only when call is empty. The chosen one is captured by value, so the
    // handler does not refer back to the method entry.
    if (method.call)
        dispatcher.add(
            method.name, [&engine, call = method.call](Json& params) { return call(engine, params); }, effect);
    else
        dispatcher.addAsync(
            method.name,
            [&engine, call = method.callAsync](Json& params, Dispatcher::Reply reply) {
                call(engine, params, std::move(reply));
            },
            effect);
}

void registerProtocolMethods(Dispatcher& dispatcher, Engine& engine)
{
    for (const ProtocolKind& kind : engine.protocols().kinds())
        for (const RemoteMethod& method : kind.remoteMethods)
            addRemoteMethod(dispatcher, engine, method);
}

// Every method in its fixed place: listMethods answers in this order
// (synchronous methods, then asynchronous ones).
void registerMethods(Dispatcher& dispatcher, Engine& engine)
{
    registerCreationMethods(dispatcher, engine);
    registerControlMethods(dispatcher, engine);
    registerStatusMethods(dispatcher, engine);
    // tulvo.moveDownload is added here as asynchronous, so listMethods gives it after synchronous
    // methods registered later, such as tulvo.removeDownloadResult.
    registerQueueMethods(dispatcher, engine);
    registerOptionMethods(dispatcher, engine);
    registerGlobalStatMethod(dispatcher, engine);
    registerResultMethods(dispatcher, engine);
    registerProgramMethods(dispatcher, engine);
    registerResolveFilename(dispatcher, engine);
    registerProtocolMethods(dispatcher, engine);
    registerSystemMethods(dispatcher);
}

}  // namespace tulvo::rpc
