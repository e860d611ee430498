// The methods that start downloads (from URIs and from the documents the
// protocols registered), ask a server about a URL, and work out the file name a URL
// would get. Each new download goes through task creation, then Engine::add.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/protocol_kind.h"
#include "engine/task_creation.h"
#include "fetch/content_disposition.h"
#include "http/client.h"
#include "http/url_probe.h"
#include "rpc/dispatcher.h"
#include "rpc/method_args.h"
#include "rpc/method_tables.h"

namespace tulvo::rpc {

namespace {

// The call's options object as one per-download set. Options that name a
// program are global only and never reach a download's set.
std::shared_ptr<Options> requestOptions(Engine& engine, const Json& params, size_t index)
{
    return makeTaskOptions(engine, optionPairs(params, index));
}

// Queues the tasks together and in order from the position, or at the end.
// The position is read before anything is queued, so a bad one queues nothing.
void queue(Engine& engine, const std::vector<TaskPtr>& tasks, const Json& params, size_t positionIndex)
{
    std::optional<int64_t> position = positionParam(params, positionIndex);
    for (size_t i = 0; i < tasks.size(); ++i) {
        std::optional<size_t> at;
        if (position)
            at = static_cast<size_t>(*position) + i;
        engine.add(tasks[i], at);
    }
}

Json addUri(Engine& engine, const Json& params)
{
    auto options = requestOptions(engine, params, 1);
    std::vector<std::string> uris = strings(params, 0);
    std::vector<TaskPtr> tasks = createTasks(engine, uris, options);
    queue(engine, tasks, params, 2);
    return gidText(*tasks.front());
}

// A document handed in as base64, then (where the kind takes them) further
// sources, then the options and the position.
Json addDocument(Engine& engine, const DocumentKind& kind, const Json& params)
{
    std::string document = base64Param(params, 0, kind.addParam);
    size_t next = 1;
    std::vector<std::string> sources;
    if (kind.addTakesSources)
        sources = strings(params, next++);
    auto options = requestOptions(engine, params, next);
    std::vector<TaskPtr> tasks = kind.create(engine, document, sources, options);
    queue(engine, tasks, params, next + 1);
    if (!kind.addAnswersList)
        return gidText(*tasks.front());
    Json gids = Json::array();
    for (const auto& task : tasks)
        gids.push_back(gidText(*task));
    return gids;
}

Json probeAnswer(const http::ProbeResult& result)
{
    Json answer = Json::object();
    answer["status"] = std::to_string(result.status);
    answer["finalUrl"] = result.finalUrl;
    answer["contentType"] = result.contentType;
    answer["resumable"] = result.resumable ? "true" : "false";
    if (!result.filename.empty())
        answer["filename"] = result.filename;
    if (result.totalLength >= 0)
        answer["totalLength"] = std::to_string(result.totalLength);
    if (!result.error.empty())
        answer["error"] = result.error;
    return answer;
}

void probe(Engine& engine, const Json& params, Dispatcher::Reply reply)
{
    std::string uri = text(params, 0, "uri");
    if (isThunderLink(uri))
        uri = decodeThunderLink(uri).value_or("");
    auto parts = parseUri(uri);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        throwError(ErrorCode::Generic, "tulvo.probe takes an HTTP or HTTPS URI");
    auto options = requestOptions(engine, params, 1);
    // The probe lives in the engine's client, not in the connection: the
    // answer is dropped by the Reply when its client has gone.
    http::probe(http::client(engine), *options, uri,
                [reply = std::move(reply), options](http::ProbeResult result) {
                    reply.result(probeAnswer(result));
                });
}

// The header value as the client's byte values; any other second parameter,
// a string too, means no header.
std::string contentDispositionParam(const Json& params)
{
    std::string bytes;
    if (params.size() < 2 || !params[1].is_array())
        return bytes;
    for (const auto& element : params[1]) {
        std::optional<int64_t> value;
        if (element.is_number_unsigned())
            value = element.get<uint64_t>() <= 255 ? static_cast<int64_t>(element.get<uint64_t>()) : -1;
        else if (element.is_number_integer())
            value = element.get<int64_t>();
        if (!value || *value < 0 || *value > 255)
            throwError(ErrorCode::Generic, "Content-Disposition must be an array of bytes");
        bytes.push_back(static_cast<char>(*value));
    }
    return bytes;
}

Json resolveFilename(const Json& params)
{
    std::string url = text(params, 0, "url");
    std::string name = sanitizeFileName(fetch::filenameFromContentDisposition(contentDispositionParam(params)));
    if (name.empty())
        name = fileNameFromUri(url);
    if (name.empty())
        name = "index.html";
    return name;
}

}  // namespace

void registerCreationMethods(Dispatcher& dispatcher, Engine& engine)
{
    dispatcher.addAsync("tulvo.probe",
                        [&engine](Json& params, Dispatcher::Reply reply) { probe(engine, params, std::move(reply)); });
    dispatcher.add("tulvo.addUri", [&engine](Json& params) { return addUri(engine, params); });
    // Each registered document kind's own adding method, in registration order.
    for (const ProtocolKind& protocol : engine.protocols().kinds())
        for (const DocumentKind& kind : protocol.documents)
            if (!kind.addMethod.empty())
                dispatcher.add(kind.addMethod,
                               [&engine, &kind](Json& params) { return addDocument(engine, kind, params); });
}

void registerResolveFilename(Dispatcher& dispatcher, Engine&)
{
    dispatcher.add("tulvo.resolveFilename", [](Json& params) { return resolveFilename(params); });
}

}  // namespace tulvo::rpc
