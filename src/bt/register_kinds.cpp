// Magnet links and torrent data as the engine's task kinds.
#include "bt/register_kinds.h"

#include <fmt/format.h>

#include "bt/magnet.h"
#include "bt/remote_methods.h"
#include "bt/torrent_file.h"
#include "bt/torrent_inputs.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/protocol_kind.h"

namespace tulvo::bt {

namespace {

bool isTorrentFile(const std::string& path, std::string_view contentType)
{
    return iequals(fileExtension(path), ".torrent") ||
           istartsWith(contentType, "application/x-bittorrent");
}

std::string fileListing(const std::string& path, std::string_view bytes)
{
    const TorrentParams params = loadTorrent(bytes);
    const std::vector<TorrentFileInfo> files = torrentFiles(params);
    std::string text = fmt::format("{}: torrent \"{}\", {} file(s)\n", path, params.name(), files.size());
    for (const TorrentFileInfo& file : files)
        text += fmt::format("{}\t{}\t{}\n", file.index, file.path, file.size);
    return text;
}

DocumentKind torrentDocument()
{
    DocumentKind torrent;
    torrent.name = "a torrent file";
    torrent.refusal = ErrorCode::BadTorrent;
    torrent.tooLarge = "Invalid torrent file: the file is larger than 64 MiB";
    torrent.fileSuffix = ".torrent";
    torrent.leadByte = 'd';
    torrent.startOption = "torrent-file";
    torrent.followOption = "follow-torrent";
    torrent.matches = looksLikeTorrent;
    torrent.fetched = isTorrentFile;
    torrent.create = [](Engine& engine, std::string_view bytes, const std::vector<std::string>& webSeeds,
                        const OptionsPtr& options) {
        return std::vector<TaskPtr>{createTorrentTask(engine, bytes, webSeeds, options)};
    };
    torrent.listing = fileListing;
    torrent.addMethod = "tulvo.addTorrent";
    torrent.addParam = "torrent";
    torrent.addTakesSources = true;
    return torrent;
}

}  // namespace

void registerKinds(ProtocolList& protocols)
{
    ProtocolKind kind;
    kind.features = {"BitTorrent"};
    kind.serviceRank = sessionRank;
    kind.takesLink = isMagnetUri;
    kind.fromLink = [](Engine& engine, const std::string& link, const OptionsPtr& options) {
        return createBtTask(engine, parseMagnet(link), "", options);
    };
    kind.documents.push_back(torrentDocument());
    kind.remoteMethods = remoteMethods();
    protocols.add(std::move(kind));
}

}  // namespace tulvo::bt
