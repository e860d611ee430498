// The methods that start downloads (from URIs and from the documents the
// protocols registered), the protocols' other adding methods, and the one
// that works out the file name a URL would get. Each new download goes
// through task creation, then Engine::add.
#include <deque>
#include <exception>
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
#include "engine/remote_params.h"
#include "engine/task_creation.h"
#include "fetch/content_disposition.h"
#include "rpc/dispatcher.h"
#include "rpc/method_tables.h"

namespace tulvo::rpc {

namespace {

// The call's options object as one per-download set. Options that name a
// program are global only and never reach a download's set.
std::shared_ptr<Options> requestOptions(Engine& engine, const Json& params, size_t index)
{
    return makeTaskOptions(engine, optionsParam(params, index));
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
    std::vector<std::string> uris = stringsParam(params, 0);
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
        sources = stringsParam(params, next++);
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

// Downloads made over several turns may have been given a GID that another
// call took in between: two downloads must never share one.
void refuseTakenGid(Engine& engine, const Task& task)
{
    if (engine.findTask(task.gid()))
        throwError(ErrorCode::BadInput, "GID {} is already in use", gidText(task));
}

// The place right after `previous` in the waiting queue, so that downloads
// queued over several turns stay together whatever others queue meanwhile;
// the end when it is no longer there.
std::optional<size_t> placeAfter(const std::deque<TaskPtr>& waiting, const TaskPtr& previous, size_t lastPlace)
{
    if (lastPlace < waiting.size() && waiting[lastPlace] == previous)
        return lastPlace + 1;
    for (size_t i = 0; i < waiting.size(); ++i)
        if (waiting[i] == previous)
            return i + 1;
    return std::nullopt;
}

// The same in stages: the document is decoded and read on the pool, its
// downloads made a few per step on the loop and queued together once all
// are made. Every step's work stays small however large the document: the
// GIDs are checked, the downloads queued and the answer's GIDs given one per
// step.
// A refusal of the sources or options is told after the document's own, as
// in one go.
Dispatcher::Staged stageDocument(Engine& engine, const DocumentKind& kind, Json& params)
{
    struct Document {
        std::string text;  // base64
        std::exception_ptr refused;
        DocumentBuild build;
        std::vector<TaskPtr> tasks;
        Json params;
        bool made = false;
        std::optional<int64_t> position;
        size_t checked = 0;  // made downloads whose GID was found free
        size_t added = 0;
        size_t lastPlace = 0;  // where the last task added went in the waiting queue
        size_t answered = 0;   // GIDs given to the answer
    };
    auto document = std::make_shared<Document>();
    if (params.empty() || !params[0].is_string())
        textParam(params, 0, kind.addParam);  // throws its refusal
    document->text = std::move(params[0].get_ref<std::string&>());
    size_t next = 1;
    try {
        std::vector<std::string> sources;
        if (kind.addTakesSources)
            sources = stringsParam(params, next);
        document->build = kind.stage(engine, sources, requestOptions(engine, params, next + (kind.addTakesSources ? 1 : 0)));
    } catch (const std::exception&) {
        document->refused = std::current_exception();
    }
    next += kind.addTakesSources ? 2 : 1;
    document->params = std::move(params);
    auto away = [document, &kind] {
        std::optional<std::string> bytes = base64Decode(document->text);
        std::string().swap(document->text);
        if (!bytes)
            throwError(ErrorCode::Generic, "{} must be base64", kind.addParam);
        if (document->refused)
            std::rethrow_exception(document->refused);
        document->build.read(std::move(*bytes));
    };
    // Made, then checked (a bad position or a taken GID queues nothing), then
    // queued one task per step: thousands of them at once would hold the
    // loop too.
    auto step = [&engine, &kind, document, next]() -> std::optional<Json> {
        Document& d = *document;
        if (!d.made) {
            d.made = d.build.next(d.tasks);
            if (d.made)
                d.position = positionParam(d.params, next);
            return std::nullopt;
        }
        if (d.checked < d.tasks.size()) {
            refuseTakenGid(engine, *d.tasks[d.checked++]);
            return std::nullopt;
        }
        if (d.added < d.tasks.size()) {
            const TaskPtr& task = d.tasks[d.added];
            refuseTakenGid(engine, *task);
            std::optional<size_t> at;
            if (d.position)
                at = static_cast<size_t>(*d.position) + d.added;
            else if (d.added > 0)
                at = placeAfter(engine.waitingTasks(), d.tasks[d.added - 1], d.lastPlace);
            const size_t size = engine.waitingTasks().size();
            engine.add(task, at);
            d.lastPlace = at && *at < size ? *at : size;
            ++d.added;
            return std::nullopt;
        }
        if (kind.addAnswersList)
            return Json();  // the GIDs follow, from the list
        return gidText(*d.tasks.front());
    };
    Dispatcher::Staged staged{std::move(away), std::move(step), {}};
    if (kind.addAnswersList)
        // Each download is let go of as its GID is written: freeing them all
        // at the end would be one long step again.
        staged.list = [document]() -> std::optional<Json> {
            Document& d = *document;
            if (d.answered >= d.tasks.size())
                return std::nullopt;
            TaskPtr task = std::move(d.tasks[d.answered++]);
            return gidText(*task);
        };
    return staged;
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
    std::string url = textParam(params, 0, "url");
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
    dispatcher.add("tulvo.addUri", [&engine](Json& params) { return addUri(engine, params); });
    for (const ProtocolKind& protocol : engine.protocols().kinds()) {
        for (const DocumentKind& kind : protocol.documents) {
            if (kind.addMethod.empty())
                continue;
            if (kind.stage)
                dispatcher.addStaged(kind.addMethod, [&engine, &kind](Json& params) {
                    return stageDocument(engine, kind, params);
                });
            else
                dispatcher.add(kind.addMethod,
                               [&engine, &kind](Json& params) { return addDocument(engine, kind, params); });
        }
        for (const RemoteMethod& method : protocol.addingMethods)
            addRemoteMethod(dispatcher, engine, method);
    }
}

void registerResolveFilename(Dispatcher& dispatcher, Engine&)
{
    dispatcher.add(
        "tulvo.resolveFilename", [](Json& params) { return resolveFilename(params); },
        Dispatcher::Effect::ChangesNothing);
}

}  // namespace tulvo::rpc
