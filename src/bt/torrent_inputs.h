// Downloads from torrent data, magnet parameters, local torrent and Metalink
// files and Metalink documents. Tasks come back unregistered, like those of
// task creation. Everything runs on the engine's event loop.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/task.h"

namespace tulvo {

class Engine;
class Options;
namespace bt {
class TorrentParams;
}

// One BitTorrent download, refused with Error 12 while an active or waiting
// one has the same info hash. A request that brings its own gid picks up the
// resume data stored under that GID (or, for the same directory, under the
// info hash).
TaskPtr createBtTask(Engine& engine, bt::TorrentParams params, const std::string& source,
                     const std::shared_ptr<Options>& options);

// Torrent file bytes: parsed (Error 26), stored byte for byte in the torrent
// store under the SHA-1 of the bytes (Error 16), and made into a download
// with the web seeds appended.
TaskPtr createTorrentTask(Engine& engine, std::string_view bytes, const std::vector<std::string>& webSeeds,
                          const std::shared_ptr<Options>& options);

// A local regular file, judged by its content: a torrent, else a Metalink
// document. Error 15 when it cannot be read.
std::vector<TaskPtr> createTasksFromFile(Engine& engine, const std::string& path,
                                         const std::shared_ptr<Options>& options);

// One download per selected file of the document, each with its own option
// set (out, checksum) over the global set. Error 20 or 28; all or nothing.
std::vector<TaskPtr> createMetalinkTasks(Engine& engine, std::string_view document,
                                         const std::shared_ptr<Options>& options);

// Hands magnet links and local files to the makers above from task creation.
void registerInputMakers();

// What a local input file is expected to hold; Either judges an oversized
// file by its first byte.
enum class InputKind { Either, Torrent, Metalink };

// A local torrent or Metalink file's bytes: regular files only and no more
// than the readers accept, checked before the content is read. Throws Error
// 15 (unreadable), 26 or 20 (too large for a torrent or a Metalink document).
std::string readInputDocument(const std::string& path, InputKind kind = InputKind::Either);

}  // namespace tulvo
