// Downloads from torrent data and magnet parameters: the torrent store, the
// duplicate test and resume data picked up by a returning download. Tasks
// come back unregistered, like those of task creation, which reaches these
// through the kinds bt::registerKinds fills. Runs on the engine's event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol_kind.h"
#include "engine/task.h"

namespace tulvo {
class Engine;
class Options;
}

namespace tulvo::bt {

class TorrentParams;

// One BitTorrent download, refused with Error 12 while an active or waiting
// one has the same info hash. A request that brings its own gid picks up the
// resume data stored under that GID (or, for the same directory, under the
// info hash).
TaskPtr createBtTask(Engine& engine, TorrentParams params, const std::string& source,
                     const std::shared_ptr<Options>& options);

// Torrent file bytes: parsed (Error 26), stored byte for byte in the torrent
// store under the SHA-1 of the bytes (Error 16), and made into a download
// with the web seeds appended.
TaskPtr createTorrentTask(Engine& engine, std::string_view bytes, const std::vector<std::string>& webSeeds,
                          const std::shared_ptr<Options>& options);
// The same in stages: parsed and stored away from the loop, then made into
// the download on it in one step.
DocumentBuild stageTorrentTask(Engine& engine, const std::vector<std::string>& webSeeds,
                               const std::shared_ptr<Options>& options);

}  // namespace tulvo::bt
