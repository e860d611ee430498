// Turns one download request (URIs plus per-download option pairs) into the
// tasks that carry it out, through the kinds the subsystems registered with
// the engine (engine/task_kinds.h). The tasks come back unregistered: the
// caller hands each to Engine::add. Runs on the engine's event loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/gid.h"
#include "core/options.h"
#include "engine/task.h"

namespace tulvo {

class Engine;

// The per-download option set over the engine's global set: per-download
// options of the pairs are kept, global-only ones skipped without a word,
// unknown names refused with Error 28.
std::shared_ptr<Options> makeTaskOptions(Engine& engine, const OptionPairs& pairs);

// The gid option's value when the request brings one (erased from the set's
// own values), else a fresh GID no task holds. Throws Error 28.
Gid assignGid(Engine& engine, Options& options);
// The same with the registry reduced to a "is this GID known" test.
Gid assignGid(Options& options, const std::function<bool(Gid)>& known);

// Reads the URIs in order; "thunder://" links are rewritten in place to the
// URL they wrap. Throws Error.
std::vector<TaskPtr> createTasks(Engine& engine, std::vector<std::string>& uris,
                                 const std::shared_ptr<Options>& options);

// Torrent file bytes: one BitTorrent download with the web seeds appended
// (through the registered torrent kind). Throws Error.
TaskPtr createTorrentTask(Engine& engine, std::string_view bytes, const std::vector<std::string>& webSeeds,
                          const std::shared_ptr<Options>& options);

// One download per selected file of a Metalink document (through the
// registered Metalink kind). Throws Error.
std::vector<TaskPtr> createMetalinkTasks(Engine& engine, std::string_view document,
                                         const std::shared_ptr<Options>& options);

// A local regular file, judged by its content: a torrent or a Metalink
// document. Error 15 when it cannot be read, 26 or 20 when it is neither.
std::vector<TaskPtr> createTasksFromFile(Engine& engine, const std::string& path,
                                         const std::shared_ptr<Options>& options);

// What task creation makes of one URI text (after thunder decoding).
enum class UriKind { Ed2k, Magnet, LocalFile, Mirror, Unsupported };
struct UriClass {
    UriKind kind = UriKind::Unsupported;
    std::string path;  // LocalFile: the file to read
};
// Local files are looked up through fileExists.
UriClass classifyUri(std::string_view text);

}  // namespace tulvo
