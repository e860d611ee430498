/*
 * Turns the positional JSON parameters of a remote call into checked C++ values, and tasks back
 * into JSON for the answer. Each reader looks up its index through one helper that gives null for
 * a missing entry, then tests the JSON type before converting. Optional parameters come back empty
 * when missing or null, while required ones throw, as does a value of the wrong type. The readers
 * hold no state, and the more specific ones build on the text and integer readers.
 */
#include "engine/remote_params.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/gid.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/json_number.h"

namespace tulvo {

namespace {

// The parameter at the index, or null when it is absent.
const Json* paramAt(const Json& params, size_t index)
{
    // Parameters that are not an array count as having no entries. The pointer leads into params
    // and lasts only while that array is unchanged.
    if (!params.is_array() || index >= params.size())
        return nullptr;
    return &params[index];
}

// A JSON null counts as left out, so a client can skip one optional parameter and still give the
// next. Readers of required parameters test only for a null pointer, and their type test then
// refuses a JSON null.
bool absent(const Json* value)
{
    return value == nullptr || value->is_null();
}

// Decimal digits after an optional "-"; the magnitude stays within INT64_MAX,
// so "-9223372036854775808" is refused like its positive twin.
std::optional<int64_t> decimalText(std::string_view text)
{
    auto value = parseInteger(text);
    if (!value || *value == std::numeric_limits<int64_t>::min())
        return std::nullopt;
    return value;
}

}  // namespace

std::string textParam(const Json& params, size_t index, std::string_view name)
{
    const Json* value = paramAt(params, index);
    if (value == nullptr || !value->is_string())
        throwError(ErrorCode::Generic, "{} must be a string", name);
    return value->get<std::string>();
}

std::optional<int64_t> integerParam(const Json& params, size_t index)
{
    const Json* value = paramAt(params, index);
    if (absent(value))
        return std::nullopt;
    // An unsigned value above INT64_MAX is no signed integer: its bits read
    // signed would be a negative one.
    if (value->is_number_unsigned() && value->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
        return static_cast<int64_t>(value->get<uint64_t>());
    // The library's is_number_integer also holds for unsigned values, so they are excluded here.
    // 9223372036854775808 fails the test above, is passed over here and reaches the throw. A
    // number with a fraction part, even 3.0, is stored as floating point and ends there too.
    if (value->is_number_integer() && !value->is_number_unsigned())
        return value->get<int64_t>();
    // A number sent as text is accepted, so "5" gives 5. Text that is no number falls through to
    // the same error as any other wrong type.
    if (value->is_string())
        if (auto number = decimalText(value->get_ref<const std::string&>()))
            return number;
    throwError(ErrorCode::Generic, "expected an integer");
}

std::vector<std::string> stringsParam(const Json& params, size_t index)
{
    const Json* value = paramAt(params, index);
    if (absent(value))
        return {};
    if (!value->is_array())
        throwError(ErrorCode::Generic, "expected an array of strings");
    std::vector<std::string> out;
    out.reserve(value->size());
    for (const auto& element : *value) {
        // One element of another type refuses the whole array, whereas optionsParam passes over
        // such elements.
        if (!element.is_string())
            throwError(ErrorCode::Generic, "expected an array of strings");
        out.push_back(element.get<std::string>());
    }
    return out;
}

OptionPairs optionsParam(const Json& params, size_t index)
{
    const Json* value = paramAt(params, index);
    if (absent(value))
        return {};
    if (!value->is_object())
        throwError(ErrorCode::Generic, "options must be an object");
    OptionPairs pairs;
    // One allocation: a request may name many members, and growing the list
    // moved every pair again at each doubling, on the loop.
    pairs.reserve(value->size());
    // An array becomes one pair per string element under the same name: {"header": ["A", "B"]}
    // gives header=A and header=B, and an empty array gives no pair. Members that are null or
    // objects add nothing.
    for (const auto& [name, member] : value->items()) {
        if (member.is_string())
            pairs.emplace_back(name, member.get<std::string>());
        else if (member.is_boolean())
            pairs.emplace_back(name, member.get<bool>() ? "true" : "false");
        else if (member.is_number())
            pairs.emplace_back(name, jsonNumberText(member));
        else if (member.is_array())
            for (const auto& element : member)
                if (element.is_string())
                    pairs.emplace_back(name, element.get<std::string>());
    }
    return pairs;
}

std::string base64Param(const Json& params, size_t index, std::string_view name)
{
    auto bytes = base64Decode(textParam(params, index, name));
    if (!bytes)
        throwError(ErrorCode::Generic, "{} must be base64", name);
    // The move is needed because the bytes sit inside the optional, and returning them plainly
    // would copy them.
    return std::move(*bytes);
}

const Json& listParam(const Json& params, size_t index, std::string_view name)
{
    const Json* value = paramAt(params, index);
    if (value == nullptr || !value->is_array())
        throwError(ErrorCode::Generic, "{} must be an array", name);
    // The result refers into params, so the caller must not change or drop params while using it.
    return *value;
}

std::optional<int64_t> positionParam(const Json& params, size_t index)
{
    auto position = integerParam(params, index);
    // A missing position passes through as empty, and 0 is allowed.
    if (position && *position < 0)
        throwError(ErrorCode::Generic, "position must not be negative");
    return position;
}

TaskPtr taskParam(Engine& engine, const Json& params, size_t index)
{
    std::string gid = textParam(params, index, "GID");
    TaskPtr task = engine.findTaskByText(gid);
    if (!task)
        throwError(ErrorCode::Generic, "GID {} is not found", gid);
    return task;
}

std::string gidText(const Task& task)
{
    return formatGid(task.gid());
}

Json statusOf(Task& task, const std::vector<std::string>& keys)
{
    Json status = Json::object();
    task.writeStatus(status, keys);
    return status;
}

}  // namespace tulvo
