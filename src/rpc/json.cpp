#include "rpc/json.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "engine/json_number.h"

namespace tulvo::rpc {

namespace {

// Nesting depth of the text, counted outside strings; stops early once it is
// beyond the limit. Malformed text is left to the parser.
bool withinDepth(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxJsonDepth)
                return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// The parser keeps every non-negative integer unsigned; clients and method
// tables expect the signed form wherever the value fits. Iterative, so a
// deep value cannot exhaust the stack (parsing already bounds the depth).
void preferSigned(Json& root)
{
    std::vector<Json*> pending{&root};
    while (!pending.empty()) {
        Json* value = pending.back();
        pending.pop_back();
        if (value->is_number_unsigned()) {
            const auto number = value->get<uint64_t>();
            if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                *value = static_cast<int64_t>(number);
        } else if (value->is_structured()) {
            for (auto& element : *value)
                pending.push_back(&element);
        }
    }
}

void writeString(std::string_view text, std::string& out)
{
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(hex[byte >> 4]);
                out.push_back(hex[byte & 15]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

}  // namespace

std::optional<Json> parseJson(std::string_view text)
{
    // The parser would skip a byte-order mark silently; a JSON-RPC text never
    // carries one.
    if (text.starts_with("\xEF\xBB\xBF") || !withinDepth(text))
        return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, false, false);
    if (value.is_discarded())
        return std::nullopt;
    preferSigned(value);
    return value;
}

void serializeJson(const Json& value, std::string& out)
{
    switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
    case Json::value_t::binary:
        out += "null";
        break;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        appendJsonNumber(value, out);
        break;
    case Json::value_t::string:
        writeString(value.get_ref<const std::string&>(), out);
        break;
    case Json::value_t::array: {
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out.push_back(',');
            first = false;
            serializeJson(element, out);
        }
        out.push_back(']');
        break;
    }
    case Json::value_t::object: {
        out.push_back('{');
        bool first = true;
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (!first)
                out.push_back(',');
            first = false;
            writeString(member.key(), out);
            out.push_back(':');
            serializeJson(member.value(), out);
        }
        out.push_back('}');
        break;
    }
    }
}

std::string serializeJson(const Json& value)
{
    std::string out;
    serializeJson(value, out);
    return out;
}

}  // namespace tulvo::rpc
