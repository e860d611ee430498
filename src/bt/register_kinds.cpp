// Magnet links and torrent data as the engine's task kinds.
#include "bt/register_kinds.h"

#include "bt/magnet.h"
#include "bt/torrent_file.h"
#include "bt/torrent_inputs.h"
#include "engine/engine.h"
#include "engine/task_kinds.h"

namespace tulvo::bt {

void registerKinds(Engine& engine)
{
    TaskKinds& kinds = engine.kinds();
    kinds.magnet = [](Engine& engine, const std::string& link, const std::shared_ptr<Options>& options) {
        return createBtTask(engine, parseMagnet(link), "", options);
    };
    kinds.torrent = [](Engine& engine, std::string_view bytes, const std::vector<std::string>& webSeeds,
                       const std::shared_ptr<Options>& options) {
        return createTorrentTask(engine, bytes, webSeeds, options);
    };
    kinds.isTorrent = [](std::string_view bytes) { return looksLikeTorrent(bytes); };
}

}  // namespace tulvo::bt
