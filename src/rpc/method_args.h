// How every RPC method reads its positional parameters, names a download and
// shapes a status object. Parameters arrive as the JSON array a handler gets
// from the dispatcher (token already removed); an index past the end counts as
// absent. Every reader throws Error 1 with a message meant for the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "engine/task.h"

namespace tulvo {
class Engine;
}

namespace tulvo::bt {
class BtTask;
}

namespace tulvo::rpc {

// A JSON string at the index; absent or null fails with "{name} must be a string".
std::string text(const Json& params, size_t index, std::string_view name);
// Absent or null: no value. A JSON integer, or a string of decimal digits with
// an optional leading "-".
std::optional<int64_t> integer(const Json& params, size_t index);
// Absent or null: empty. Otherwise an array of strings only.
std::vector<std::string> strings(const Json& params, size_t index);
// Absent or null: empty. An object's members in order; strings, booleans,
// numbers and the strings of an array give pairs, null and objects none.
// Names and values are not checked here.
OptionPairs optionPairs(const Json& params, size_t index);
// The bytes of base64 text (lenient: line breaks, spaces and padding inside
// are skipped); fails with "{name} must be a string" or "{name} must be base64".
std::string base64Param(const Json& params, size_t index, std::string_view name);
// The JSON array at the index; anything else, absent included, fails with
// "{name} must be an array".
const Json& list(const Json& params, size_t index, std::string_view name);
// A waiting-queue index: what integer accepts, 0 or more.
std::optional<int64_t> positionParam(const Json& params, size_t index);
// The one download a GID text (full, or a unique prefix, any case) names;
// never empty.
TaskPtr taskParam(Engine& engine, const Json& params, size_t index);
// The BitTorrent download a GID text names; any other download fails with
// "GID {} is not a BitTorrent download", the text as sent.
std::shared_ptr<bt::BtTask> btTaskParam(Engine& engine, const Json& params);
// The 16 lower-case hex digits of the task's GID.
std::string gidText(const Task& task);
// The task's status object for the wanted keys (empty: all).
Json statusOf(Task& task, const std::vector<std::string>& keys);

}  // namespace tulvo::rpc
