// Turns one download request (URIs plus per-download option pairs) into the
// tasks that carry it out, through the kinds the protocols registered with
// the engine (engine/protocol_kind.h). The tasks come back unregistered: the
// caller hands each to Engine::add. Runs on the engine's event loop.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/gid.h"
#include "core/options.h"
#include "engine/task.h"

namespace tulvo {

class Engine;
class ProtocolList;
struct ProtocolKind;
struct PathLook;

// Writing to standard output or to a device is not offered: "-o -" would
// make a file named "-", and bytes written into a device or FIFO could never
// be verified or published. Throws Error 28 for such a path (isDeviceOutput;
// a look taken at path spares a stat).
void refuseDeviceOutput(const std::string& path, const PathLook* look = nullptr);

// out naming a folder (ending in a slash, ".", "..", or an existing folder,
// followed through links) would make a hidden file in it or a numbered copy
// beside it: Error 28 before anything is fetched. path is out resolved
// under dir.
void refuseFolderOutput(const std::string& out, const std::string& path);

// The per-download option set over the engine's global set: per-download
// options of the pairs are kept, global-only ones skipped without a word,
// unknown names refused with Error 28.
std::shared_ptr<Options> makeTaskOptions(Engine& engine, const OptionPairs& pairs);

// The gid option's value when the request brings one (erased from the set's
// own values), else a fresh GID no task holds. Throws Error 28.
Gid assignGid(Engine& engine, Options& options);
// The same with the registry reduced to a "is this GID known" test.
Gid assignGid(Options& options, const std::function<bool(Gid)>& known);

// The output paths one batch of requests, read in one go, found to be no
// device: a thousand entries into one folder need one look at it.
using PlainOutputs = std::set<std::string, std::less<>>;

// Reads the URIs in order; a link that a registered kind unwraps is
// rewritten in place to the URI it wraps. Throws Error. A batch passes its
// checked outputs along.
std::vector<TaskPtr> createTasks(Engine& engine, std::vector<std::string>& uris,
                                 const std::shared_ptr<Options>& options, PlainOutputs* checked = nullptr);

// A local regular file, judged by its content through the registered
// document kinds. Error 15 when it cannot be read, a kind's refusal when
// none takes it.
std::vector<TaskPtr> createTasksFromFile(Engine& engine, const std::string& path,
                                         const std::shared_ptr<Options>& options);

// What task creation makes of one URI text (once unwrapped): a link
// a protocol takes whole, a local input file, a mirror, or nothing.
enum class UriKind { Link, LocalFile, Mirror, Unsupported };
struct UriClass {
    UriKind kind = UriKind::Unsupported;
    const ProtocolKind* protocol = nullptr;  // Link: who takes it
    std::string path;  // LocalFile: the file to read
};
// Local files are looked up through fileExists.
UriClass classifyUri(const ProtocolList& protocols, std::string_view text);

}  // namespace tulvo
