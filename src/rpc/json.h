// The JSON values of the RPC interface: nlohmann's ordered value (members keep
// their order), read and written by our own rules so that clients see the
// same bytes whatever library builds the value. Included only by RPC files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tulvo::rpc {

using Json = nlohmann::ordered_json;

// Deepest nesting of arrays and objects a parsed text may have.
inline constexpr int maxJsonDepth = 32;

// Fills an object member by member at a cost in line with the members:
// nlohmann's ordered object finds a name by looking through all members, so
// n members added one by one cost n squared. A name given again keeps its
// first place and takes the later value, as when the object is assigned.
class ObjectBuilder {
public:
    explicit ObjectBuilder(Json& object) : members_(&static_cast<Container&>(object.get_ref<Json::object_t&>())) {}

    // The member's value, where it now is.
    Json& add(std::string name, Json value);
    // Whether a name was given again.
    bool repeated() const { return repeated_; }

private:
    using Container = Json::object_t::Container;
    Container* members_;
    // Positions by name, kept once the object has more than a few members.
    std::unique_ptr<std::unordered_map<std::string, size_t>> index_;
    bool repeated_ = false;
};

// One JSON value and nothing but white space around it: no comments, no
// trailing commas, no leading byte-order mark, strings in valid UTF-8, at most
// maxJsonDepth levels. Integers within the signed 64-bit range come back
// signed, larger ones as doubles (as 2^64 and beyond are); of a member name
// given twice the value given last stays, in the place of the first. The cost grows in line with the text, however many members an
// object has. No value when the text is not acceptable.
std::optional<Json> parseJson(std::string_view text);

// A JSON-RPC request text (one request or a batch) read as parseJson reads
// it, except that a request object that names a member twice comes back as
// null, which no request can be: it means two things.
std::optional<Json> parseRequest(std::string_view text);

// What a request's first parameter begins with when it carries the secret.
inline constexpr std::string_view tokenPrefix = "token:";

// Whether a request's first parameter ("token:" and the secret) proves the
// caller.
using TokenCheck = std::function<bool(std::string_view firstParam)>;

// A JSON-RPC request text read as parseRequest above reads it, for a program
// with a secret. Once a request's first parameter, or a
// multicall entry's, shows that the call will be refused or answered without
// looking further, the rest of its parameters is read but not built: a
// client without the secret costs the reading of its text and nothing more.
// The answers are those the whole value would give.
std::optional<Json> parseRequest(std::string_view text, const TokenCheck& accepted);

// Compact text: no white space, strings escaped minimally (lower-case \u00xx
// for other control bytes, other bytes copied), numbers as jsonNumberText
// writes them (doubles "1.5E0", "1E20").
std::string serializeJson(const Json& value);
void serializeJson(const Json& value, std::string& out);

}  // namespace tulvo::rpc
