// The JSON values of the RPC interface: nlohmann's ordered value (members keep
// their order), read and written by our own rules so that clients see the
// same bytes whatever library builds the value. Included only by RPC files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tulvo::rpc {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a parsed text may have.
inline constexpr int maxJsonDepth = 32;

// One JSON value and nothing but white space around it: no comments, no
// trailing commas, no leading byte-order mark, strings in valid UTF-8, at most
// maxJsonDepth levels. Non-negative integers up to INT64_MAX come back signed.
// No value when the text is not acceptable.
std::optional<Json> parseJson(std::string_view text);

// Compact text: no white space, strings escaped minimally (lower-case \u00xx
// for other control bytes, other bytes copied), numbers as jsonNumberText
// writes them (doubles "1.5E0", "1E20").
std::string serializeJson(const Json& value);
void serializeJson(const Json& value, std::string& out);

}  // namespace tulvo::rpc
