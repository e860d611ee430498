// Task creation: option sets, GIDs and the dispatch of a request's URIs to the
// download kinds. A refusal is an Error thrown before anything is registered.
#include "engine/task_creation.h"

#include <filesystem>

#include "core/error.h"
#include "core/option_table.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/read_bounded.h"
#include "engine/task_kinds.h"

namespace tulvo {

namespace {

bool isEd2kLink(std::string_view text) { return istartsWith(text, "ed2k://"); }
bool isMagnetUri(std::string_view text) { return istartsWith(text, "magnet:"); }

// A local torrent or Metalink file; a directory is not a download input.
bool isLocalInput(const std::string& path)
{
    std::error_code error;
    return !path.empty() && fileExists(path) && !std::filesystem::is_directory(pathFromUtf8(path), error);
}

[[noreturn]] void refuseKind(std::string_view kind)
{
    throwError(ErrorCode::BadInput, "{} are not supported by this build", kind);
}

}  // namespace

std::shared_ptr<Options> makeTaskOptions(Engine& engine, const OptionPairs& pairs)
{
    auto options = std::make_shared<Options>(engine.options());
    for (const auto& [name, value] : pairs) {
        const OptionDef* def = findOption(name);
        if (def && !def->has(OptionFlag::PerTask))
            continue;  // global-only options have no per-download meaning
        options->append(name, value);
    }
    return options;
}

Gid assignGid(Options& options, const std::function<bool(Gid)>& known)
{
    if (options.isEmpty("gid")) {
        Gid gid = newGid();
        while (known(gid))
            gid = newGid();
        return gid;
    }
    const std::string text = options.get("gid");
    const std::optional<Gid> gid = parseGid(text);
    if (!gid)
        throwError(ErrorCode::BadInput, "Invalid GID {}", text);
    if (known(*gid))
        throwError(ErrorCode::BadInput, "GID {} is already in use", text);
    options.erase("gid");
    return *gid;
}

Gid assignGid(Engine& engine, Options& options)
{
    return assignGid(options, [&engine](Gid gid) { return engine.findTask(gid) != nullptr; });
}

UriClass classifyUri(std::string_view text)
{
    if (isEd2kLink(text))
        return {UriKind::Ed2k, {}};
    if (isMagnetUri(text))
        return {UriKind::Magnet, {}};
    const std::string asPath(text);
    if (isLocalInput(asPath))
        return {UriKind::LocalFile, asPath};
    const auto parts = parseUri(text);
    if (!parts)
        return {UriKind::Unsupported, {}};
    if (parts->scheme == "http" || parts->scheme == "https" || parts->scheme == "sftp")
        return {UriKind::Mirror, {}};
    if (parts->scheme == "file") {
        std::string path = percentDecode(parts->path);
        if (isLocalInput(path))
            return {UriKind::LocalFile, std::move(path)};
    }
    return {UriKind::Unsupported, {}};
}

std::vector<TaskPtr> createTasks(Engine& engine, std::vector<std::string>& uris,
                                 const std::shared_ptr<Options>& options)
{
    if (uris.empty())
        throwError(ErrorCode::BadInput, "No URI to download");

    const TaskKinds& kinds = engine.kinds();
    std::vector<std::string> mirrors;
    for (std::string& uri : uris) {
        if (isThunderLink(uri)) {
            std::optional<std::string> decoded = decodeThunderLink(uri);
            if (!decoded)
                throwError(ErrorCode::BadInput, "Invalid Thunder link: {}", redactUri(uri));
            uri = std::move(*decoded);
        }
        UriClass what = classifyUri(uri);
        switch (what.kind) {
        case UriKind::Ed2k:
            if (!kinds.ed2k)
                refuseKind("ED2K links");
            return {kinds.ed2k(engine, uri, options)};
        case UriKind::Magnet:
            if (!kinds.magnet)
                refuseKind("Magnet links");
            return {kinds.magnet(engine, uri, options)};
        case UriKind::LocalFile:
            return createTasksFromFile(engine, what.path, options);
        case UriKind::Mirror:
            mirrors.push_back(uri);
            break;
        case UriKind::Unsupported:
            throwError(ErrorCode::BadInput, "Unsupported URI: {}", redactUri(uri));
        }
    }

    if (kinds.isMediaSource && kinds.isMediaSource(mirrors.front(), *options)) {
        if (mirrors.size() > 1)
            throwError(ErrorCode::BadInput, "A media presentation has one source URI");
        if (!kinds.media)
            refuseKind("Media presentations (HLS and DASH)");
        const Gid gid = assignGid(engine, *options);
        return {kinds.media(engine, gid, options, mirrors.front())};
    }
    if (!kinds.mirrors)
        refuseKind("HTTP, HTTPS and SFTP downloads");
    const bool drawn = options->isEmpty("gid");
    const Gid gid = assignGid(engine, *options);
    TaskPtr task = kinds.mirrors(engine, gid, options, std::move(mirrors));
    if (drawn)
        task->gidDrawn();
    return {task};
}

TaskPtr createTorrentTask(Engine& engine, std::string_view bytes, const std::vector<std::string>& webSeeds,
                          const std::shared_ptr<Options>& options)
{
    const TaskKinds& kinds = engine.kinds();
    if (!kinds.torrent)
        refuseKind("Torrent files");
    return kinds.torrent(engine, bytes, webSeeds, options);
}

std::vector<TaskPtr> createMetalinkTasks(Engine& engine, std::string_view document,
                                         const std::shared_ptr<Options>& options)
{
    const TaskKinds& kinds = engine.kinds();
    if (!kinds.metalink)
        refuseKind("Metalink documents");
    return kinds.metalink(engine, document, options);
}

std::vector<TaskPtr> createTasksFromFile(Engine& engine, const std::string& path,
                                         const std::shared_ptr<Options>& options)
{
    const std::string bytes = readInputDocument(path);
    const TaskKinds& kinds = engine.kinds();
    if (kinds.isTorrent && kinds.isTorrent(bytes))
        return {createTorrentTask(engine, bytes, {}, options)};
    if (kinds.isMetalink && !kinds.isMetalink(bytes))
        refuseUnknownDocument(path);
    return createMetalinkTasks(engine, bytes, options);
}

}  // namespace tulvo
