// Task creation: option sets, GIDs and the dispatch of a request's URIs to the
// download kinds. A refusal is an Error thrown before anything is registered.
#include "engine/task_creation.h"

#include <filesystem>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/error.h"
#include "core/option_table.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/protocol_kind.h"

namespace tulvo {

namespace {

// A local input document; a directory is not a download input.
bool isLocalInput(const std::string& path)
{
    std::error_code error;
    return !path.empty() && fileExists(path) && !std::filesystem::is_directory(pathFromUtf8(path), error);
}

}  // namespace

void refuseFolderOutput(const std::string& out, const std::string& path)
{
    // What a name ends in says so before the disk is asked: "dir/", "." and
    // ".." name folders whether they exist or not.
    const std::string_view last = std::string_view(out).substr(out.find_last_of("/\\") + 1);
    std::error_code error;
    if (last.empty() || last == "." || last == ".." || std::filesystem::is_directory(pathFromUtf8(path), error))
        throwError(ErrorCode::BadInput, "{} is a folder; --out (-o) takes the name of a file", path);
}

namespace {

// What a refused output is, for its message: the kind of the entry it names
// (links followed), else the system folder it lies in.
std::string refusedOutputKind(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode))
            return "is a FIFO";
        if (S_ISSOCK(st.st_mode))
            return "is a socket";
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
            return "is a device";
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(pathFromUtf8(path), error);
    std::string normal = pathToUtf8(error ? pathFromUtf8(path) : absolute.lexically_normal());
    while (normal.size() > 1 && normal.ends_with('/'))
        normal.pop_back();
    normal += '/';
    constexpr std::pair<std::string_view, std::string_view> folders[] = {
        {"/dev/", "device"},
        {"/proc/", "process"},
        {"/sys/", "kernel"},
    };
    for (const auto& [folder, what] : folders) {
        if (normal == folder)
            return fmt::format("is the system's {} folder", what);
        if (normal.starts_with(folder))
            return fmt::format("lies in the system's {} folder {}", what, folder.substr(0, folder.size() - 1));
    }
    return "is not a regular file";
}

}  // namespace

void refuseDeviceOutput(const std::string& path, const PathLook* look)
{
    if (!(look ? isDeviceOutput(path, *look) : isDeviceOutput(path)))
        return;
    if (path == "-")
        throwError(ErrorCode::BadInput, "{}: writing to standard output or a device is not offered", path);
    throwError(ErrorCode::BadInput, "{} {}; a download is written only to a regular file", escapeControlBytes(path),
               refusedOutputKind(path));
}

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

UriClass classifyUri(const ProtocolList& protocols, std::string_view text)
{
    if (const ProtocolKind* taker = protocols.linkTaker(text))
        return {UriKind::Link, taker, {}};
    const std::string asPath(text);
    if (isLocalInput(asPath))
        return {UriKind::LocalFile, nullptr, asPath};
    // A path named as an input document is one even when it cannot be
    // read: the reading then says so, as for the start-up options naming it.
    const auto parts = parseUri(text);
    if (!parts)
        return protocols.documentNamed(asPath) ? UriClass{UriKind::LocalFile, nullptr, asPath} : UriClass{};
    if (protocols.isMirrorScheme(parts->scheme))
        return {UriKind::Mirror, nullptr, {}};
    if (parts->scheme == "file") {
        std::string path = percentDecode(parts->path);
        if (isLocalInput(path) || protocols.documentNamed(path))
            return {UriKind::LocalFile, nullptr, std::move(path)};
    }
    return {};
}

std::vector<TaskPtr> createTasks(Engine& engine, std::vector<std::string>& uris,
                                 const std::shared_ptr<Options>& options, PlainOutputs* checked)
{
    if (uris.empty())
        throwError(ErrorCode::BadInput, "No URI to download");
    // Before anything is fetched: out (or dir, where the name is still to
    // come) as the request gives it.
    const std::string out = options->get("out");
    const std::string dir = options->get("dir");
    std::string target = out == "-" ? out : out.empty() ? dir : resolvePath(dir, out);
    if (!checked || !checked->contains(target)) {
        refuseDeviceOutput(target);
        if (!out.empty() && out != "-")
            refuseFolderOutput(out, target);
        if (checked)
            checked->insert(std::move(target));
    }

    const ProtocolList& protocols = engine.protocols();
    std::vector<std::string> mirrors;
    for (std::string& uri : uris) {
        if (const ProtocolKind* wrapper = protocols.linkWrapper(uri)) {
            std::optional<std::string> wrapped = wrapper->unwrapLink(uri);
            if (!wrapped)
                throwError(ErrorCode::BadInput, "Invalid {} link: {}", wrapper->linkName, redactUri(uri));
            uri = std::move(*wrapped);
        }
        UriClass what = classifyUri(protocols, uri);
        switch (what.kind) {
        case UriKind::Link:
            return {what.protocol->fromLink(engine, uri, options)};
        case UriKind::LocalFile:
            return createTasksFromFile(engine, what.path, options);
        case UriKind::Mirror:
            mirrors.push_back(uri);
            break;
        case UriKind::Unsupported:
            throwError(ErrorCode::BadInput, "Unsupported URI: {}", redactUri(uri));
        }
    }

    // A mirror's scheme was registered, so some kind makes mirrors.
    const ProtocolKind* maker = protocols.mirrorMaker(mirrors.front(), *options);
    if (!maker)
        throwError(ErrorCode::BadInput, "Unsupported URI: {}", redactUri(mirrors.front()));
    const bool drawn = options->isEmpty("gid");
    TaskPtr task = maker->fromMirrors(engine, std::move(mirrors), options);
    if (drawn)
        task->gidDrawn();
    return {task};
}

std::vector<TaskPtr> createTasksFromFile(Engine& engine, const std::string& path,
                                         const std::shared_ptr<Options>& options)
{
    const ProtocolList& protocols = engine.protocols();
    const std::string bytes = protocols.readDocument(path);
    const DocumentKind* kind = protocols.documentOf(bytes);
    if (!kind)
        protocols.refuseUnknownDocument(path);
    return kind->create(engine, bytes, {}, options);
}

}  // namespace tulvo
