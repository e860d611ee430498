// BitTorrent's kind without libtorrent: what the program must know of it at
// every start, and the loading of the module that does the rest.
#include "bt/kind.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "bt/magnet.h"
#include "bt/register_kinds.h"
#include "bt/torrent_file.h"
#include "core/error.h"
#include "core/path.h"
#include "core/text.h"

namespace tulvo::bt {

namespace {

// Either sign is enough: a path ending in .torrent in any letter case, or a type that begins with
// the given one, so "application/x-bittorrent; charset=binary" matches too.
bool isTorrentFile(const std::string& path, std::string_view contentType)
{
    return iequals(fileExtension(path), ".torrent") || istartsWith(contentType, "application/x-bittorrent");
}

// Calls no backend while it fills the record in. Each lambda keeps its own copy of the function
// and asks for the backend when it runs, which is what puts off the loading of the module.
DocumentKind torrentDocument(const std::function<Backend&()>& backend)
{
    DocumentKind torrent;
    torrent.name = "a torrent file";
    torrent.refusal = ErrorCode::BadTorrent;
    torrent.tooLarge = "Invalid torrent file: the file is larger than 64 MiB";
    torrent.fileSuffix = ".torrent";
    // Torrent data is a bencoded dictionary and so begins with 'd', the byte looksLikeTorrent also
    // asks for.
    torrent.leadByte = 'd';
    torrent.startOption = "torrent-file";
    torrent.followOption = "follow-torrent";
    torrent.matches = looksLikeTorrent;
    torrent.fetched = isTorrentFile;
    torrent.create = [backend](Engine& engine, std::string_view bytes, const std::vector<std::string>& webSeeds,
                               const OptionsPtr& options) {
        return std::vector<TaskPtr>{backend().fromTorrent(engine, bytes, webSeeds, options)};
    };
    torrent.stage = [backend](Engine& engine, const std::vector<std::string>& webSeeds, const OptionsPtr& options) {
        return backend().stageTorrent(engine, webSeeds, options);
    };
    torrent.listing = [backend](const std::string& path, std::string_view bytes) {
        return backend().listing(path, bytes);
    };
    torrent.addMethod = "tulvo.addTorrent";
    torrent.addParam = "torrent";
    torrent.addTakesSources = true;
    return torrent;
}

// The backend's handler of the named method, asked for once.
std::function<Json(Engine&, Json&)> forwarded(const std::function<Backend&()>& backend, std::string name)
{
    // Shared, so that copies of the returned function use the one handler once it is found, and so
    // that the lambda, which is not mutable, can still fill it in.
    auto handler = std::make_shared<std::function<Json(Engine&, Json&)>>();
    return [backend, name = std::move(name), handler](Engine& engine, Json& params) {
        // If the backend throws here the handler stays empty, and the next call looks again.
        if (!*handler) {
            for (RemoteMethod& method : backend().remoteMethods())
                if (method.name == name)
                    *handler = std::move(method.call);
            if (!*handler)
                throwError(ErrorCode::Generic, "The BitTorrent module has no method {}", name);
        }
        return (*handler)(engine, params);
    };
}

using Entry = Backend& (*)();

// A failure throws before the pointer is set, so a later call tries afresh. The lock spans the
// whole load: two first calls at once cannot both run it.
Backend& loadModule()
{
    // Loaded once and kept: its tasks and session live until the exit.
    static std::mutex guard;
    static Backend* loaded = nullptr;
    const std::lock_guard lock(guard);
    if (loaded)
        return *loaded;
    const std::string path = modulePath();
    // RTLD_NOW makes an unresolved symbol fail here, where it becomes an Error, and not in the
    // middle of a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        throwError(ErrorCode::Generic, "BitTorrent is unavailable: {}", dlerror());
    // The name must stay equal to the extern "C" function in module_entry.cpp; dlsym knows nothing
    // of C++ names or types.
    auto entry = reinterpret_cast<Entry>(dlsym(handle, "tulvexBitTorrent"));
    if (!entry) {
        dlclose(handle);
        throwError(ErrorCode::Generic, "BitTorrent is unavailable: {} has no entry point", path);
    }
    // The backend is a static object inside the module, so the handle stays open after success.
    loaded = &entry();
    return *loaded;
}

}  // namespace

bool isMagnetUri(std::string_view text) { return istartsWith(text, "magnet:"); }

// A cheap look, not a parse: "4:info" is the bencoded key, its length in front. "d4:infod" passes;
// the size test keeps front() off empty data.
bool looksLikeTorrent(std::string_view bytes)
{
    return bytes.size() >= 3 && bytes.front() == 'd' && bytes.find("4:info") != std::string_view::npos;
}

// Kept here so that the methods can be registered without the module. Each name must match one in
// remoteMethods, or its first call fails in forwarded.
const std::vector<MethodName>& remoteMethodNames()
{
    static const std::vector<MethodName> names = {
        {"tulvo.getPeers", true},           {"tulvo.getBtTrackers", true},      {"tulvo.forceBtRecheck", false},
        {"tulvo.forceBtAnnounce", false},   {"tulvo.replaceBtTrackers", false}, {"tulvo.replaceBtWebSeeds", false},
        {"tulvo.addBtPeers", false},        {"tulvo.setBtPeerBlocklist", false}, {"tulvo.getBtSessionStatus", false},
        {"tulvo.inspectTorrent", true},
    };
    return names;
}

ProtocolKind describeKind(std::function<Backend&()> backend)
{
    ProtocolKind kind;
    kind.features = {"BitTorrent"};
    kind.serviceRank = sessionRank;
    kind.takesLink = isMagnetUri;
    kind.fromLink = [backend](Engine& engine, const std::string& link, const OptionsPtr& options) {
        return backend().fromMagnet(engine, link, options);
    };
    kind.documents.push_back(torrentDocument(backend));
    for (const MethodName& method : remoteMethodNames())
        kind.remoteMethods.push_back(
            {.name = method.name, .call = forwarded(backend, method.name), .changesNothing = method.changesNothing});
    return kind;
}

// A program at /opt/app/bin/tulvo gives /opt/app/bin/tulvex-bt.so. A start through a symbolic link
// still leads to the real program's folder.
std::string modulePath()
{
    // Never a relative path: dlopen would take it from the working folder,
    // which may be where downloads land.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || !self.is_absolute())
        throwError(ErrorCode::Generic, "BitTorrent is unavailable: the program's own path is unknown");
    return (self.parent_path() / "tulvex-bt.so").string();
}

void registerModule(ProtocolList& protocols) { protocols.add(describeKind(loadModule)); }

}  // namespace tulvo::bt
