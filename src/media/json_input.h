// Strict reading of the JSON options media downloads take from front ends
// (request contexts, the input plan): no comments, no trailing commas, valid
// UTF-8, no repeated member names, nesting limited while parsing, so a
// hostile text can neither be read two ways nor nest without bound. Private
// to the option parsers: it brings nlohmann::json with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tulvo::media {

// The deepest nesting of arrays and objects the media options accept.
inline constexpr int kMaxJsonDepth = 32;

// Every refusal of one option throws one and the same failure; the parsers
// pass theirs in.
struct JsonRefusal {
    const char* message;
    [[noreturn]] void fail() const;
};

nlohmann::json parseStrictJson(std::string_view text, const JsonRefusal& refusal);

// The member of an object as a JSON string of at most `maxBytes` bytes.
std::string memberString(const nlohmann::json& value, std::string_view name, size_t maxBytes,
                         const JsonRefusal& refusal);

// The request contexts' reader of a string member; refuses with their failure.
std::string stringField(const nlohmann::json& value, std::string_view name, size_t maxBytes);

// The input plan's readers; each refuses with the plan's failure.
const nlohmann::json& object(const nlohmann::json& value);
const nlohmann::json& array(const nlohmann::json& object, std::string_view name, size_t maxElements);
// A string member without NUL bytes.
std::string field(const nlohmann::json& object, std::string_view name, size_t maxBytes);

inline constexpr JsonRefusal kContextsRefusal{"Invalid media-request-contexts"};
inline constexpr JsonRefusal kPlanRefusal{"Invalid media input plan"};

}  // namespace tulvo::media
