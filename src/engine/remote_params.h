// How remote methods, the RPC interface's and the protocols' own, read their
// positional parameters, name a download and shape a status object.
// Parameters arrive as the JSON array a handler gets (token already removed);
// an index past the end counts as absent. Every reader throws Error 1 with a
// message meant for the client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"
#include "engine/task.h"

namespace tulvo {

class Engine;

// A JSON string at the index; absent or null fails with "{name} must be a string".
std::string textParam(const Json& params, size_t index, std::string_view name);
// Absent or null: no value. A JSON integer, or a string of decimal digits with
// an optional leading "-".
std::optional<int64_t> integerParam(const Json& params, size_t index);
// Absent or null: empty. Otherwise an array of strings only.
std::vector<std::string> stringsParam(const Json& params, size_t index);
// Absent or null: empty. An object's members in order; strings, booleans,
// numbers and the strings of an array give pairs, null and objects none.
// Names and values are not checked here.
OptionPairs optionsParam(const Json& params, size_t index);
// The bytes of base64 text (lenient: line breaks, spaces and padding inside
// are skipped); fails with "{name} must be a string" or "{name} must be base64".
std::string base64Param(const Json& params, size_t index, std::string_view name);
// The JSON array at the index; anything else, absent included, fails with
// "{name} must be an array".
const Json& listParam(const Json& params, size_t index, std::string_view name);
// A waiting-queue index: what integerParam accepts, 0 or more.
std::optional<int64_t> positionParam(const Json& params, size_t index);
// The one download a GID text (full, or a unique prefix, any case) names;
// never empty.
TaskPtr taskParam(Engine& engine, const Json& params, size_t index);
// The 16 lower-case hex digits of the task's GID.
std::string gidText(const Task& task);
// The task's status object for the wanted keys (empty: all).
Json statusOf(Task& task, const std::vector<std::string>& keys);

}  // namespace tulvo
