// Magnet links and torrent data as the engine's task kinds, with what
// libtorrent does for them: the backend the kind reaches, in the tests
// directly and in the program through the module's entry point.
#include "bt/register_kinds.h"

#include <fmt/format.h>

#include "bt/kind.h"
#include "bt/magnet.h"
#include "bt/remote_methods.h"
#include "bt/torrent_file.h"
#include "bt/torrent_inputs.h"

namespace tulvo::bt {

namespace {

class LinkedBackend final : public Backend {
public:
    TaskPtr fromMagnet(Engine& engine, const std::string& link, const OptionsPtr& options) override
    {
        return createBtTask(engine, parseMagnet(link), "", options);
    }

    TaskPtr fromTorrent(Engine& engine, std::string_view bytes, const std::vector<std::string>& webSeeds,
                        const OptionsPtr& options) override
    {
        return createTorrentTask(engine, bytes, webSeeds, options);
    }

    DocumentBuild stageTorrent(Engine& engine, const std::vector<std::string>& webSeeds,
                               const OptionsPtr& options) override
    {
        return stageTorrentTask(engine, webSeeds, options);
    }

    std::string listing(const std::string& path, std::string_view bytes) override
    {
        const TorrentParams params = loadTorrent(bytes);
        const std::vector<TorrentFileInfo> files = torrentFiles(params);
        std::string text = fmt::format("{}: torrent \"{}\", {} file(s)\n", path, params.name(), files.size());
        for (const TorrentFileInfo& file : files)
            text += fmt::format("{}\t{}\t{}\n", file.index, file.path, file.size);
        return text;
    }

    std::vector<RemoteMethod> remoteMethods() override { return bt::remoteMethods(); }
};

}  // namespace

Backend& linkedBackend()
{
    static LinkedBackend backend;
    return backend;
}

void registerKinds(ProtocolList& protocols) { protocols.add(describeKind(linkedBackend)); }

}  // namespace tulvo::bt
