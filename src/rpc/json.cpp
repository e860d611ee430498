#include "rpc/json.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "engine/json_number.h"

namespace tulvo::rpc {

namespace {

// Objects up to this many members find a repeated name by looking through
// them; larger ones keep an index of their names while they are filled.
constexpr size_t indexFrom = 16;

// What a container is to the JSON-RPC request around it, where that matters
// for the token: a request object, its parameters, a multicall's entries
// (the first parameter when it is an array), one entry, the entry's
// parameters.
enum class Role { None, Request, RequestParams, Entries, Entry, EntryParams };

// Builds the value from the parser's events. nlohmann's own builder finds
// each member of an ordered object by a linear search, which makes an object
// of n members cost n squared; here the members go straight to the end of
// the object, a repeated name found through an index. With a token check
// (a program with a secret), parameters that cannot change a call's answer
// are read but not kept.
class Reader {
public:
    // `requests`: the text is a JSON-RPC request or batch, whose request
    // objects must not name a member twice.
    Reader(const TokenCheck* accepted, bool requests) : accepted_(accepted), requests_(requests) {}

    Json root;

    bool null() { return scalar(nullptr); }
    bool boolean(bool value) { return scalar(value); }
    bool number_integer(Json::number_integer_t value) { return scalar(value); }
    bool number_unsigned(Json::number_unsigned_t value)
    {
        // Clients and method tables expect the signed form wherever it fits.
        // Above it, the number is read as 2^64 and beyond are, as a double:
        // a reader of signed integers would take its bits for a negative one.
        if (value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return scalar(static_cast<int64_t>(value));
        return scalar(static_cast<double>(value));
    }
    bool number_float(Json::number_float_t value, const std::string&) { return scalar(value); }
    bool string(std::string& value)
    {
        if (skipping_ > 0 || dropped())
            return true;
        if (isFirstParam() && !(value.starts_with(tokenPrefix) && (*accepted_)(value)))
            frames_.back().dropRest = true;  // no token, or a wrong one
        place(std::move(value));
        return true;
    }
    bool binary(Json::binary_t&) { return false; }
    bool key(std::string& name)
    {
        if (skipping_ == 0)
            frames_.back().key = std::move(name);
        return true;
    }
    bool start_object(size_t) { return open(Json::object()); }
    bool start_array(size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    struct Frame {
        Json* value;
        Role role;
        size_t count = 0;       // elements or members so far
        bool dropRest = false;  // later elements are read, not kept
        std::string key;        // the member whose value comes next
        std::optional<ObjectBuilder> members;  // an object's
        bool request = false;   // a request object, of its own or in a batch
    };

    bool scalar(Json value)
    {
        if (skipping_ > 0 || dropped())
            return true;
        if (isFirstParam())
            frames_.back().dropRest = true;  // no token
        place(std::move(value));
        return true;
    }

    bool open(Json empty)
    {
        if (++depth_ > maxJsonDepth)
            return false;
        if (skipping_ > 0 || dropped()) {
            ++skipping_;
            return true;
        }
        const Role role = roleOf(empty.is_array());
        const Role parent = frames_.empty() ? Role::None : frames_.back().role;
        const bool first = isFirstParam();
        Json* value = place(std::move(empty));
        if (first) {
            // No token. Of an array first parameter, a multicall's entries,
            // only the entries' own tokens matter; any other value stays as
            // an empty one of its kind, which answers alike.
            frames_.back().dropRest = true;
            if (parent == Role::EntryParams || !value->is_array()) {
                ++skipping_;
                return true;
            }
        }
        // The top-level object, or an object element of a top-level array.
        const bool request = requests_ && value->is_object()
                             && (frames_.empty() || (frames_.size() == 1 && frames_.back().value->is_array()));
        frames_.push_back(Frame{value, role, 0, false, {}, {}, request});
        if (value->is_object())
            frames_.back().members.emplace(*value);
        return true;
    }

    bool close()
    {
        --depth_;
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        // A request that names a member twice means two things (which
        // method, whose id): it stays as a value no request can be, which
        // is answered "Invalid Request.".
        if (frames_.back().request && frames_.back().members->repeated())
            *frames_.back().value = nullptr;
        frames_.pop_back();
        return true;
    }

    // The role of a container that opens here.
    Role roleOf(bool isArray) const
    {
        if (!accepted_)
            return Role::None;
        if (frames_.empty())
            return isArray ? Role::None : Role::Request;
        const Frame& parent = frames_.back();
        switch (parent.role) {
        case Role::None:
            // The elements of a batch are requests.
            return !isArray && frames_.size() == 1 && parent.value->is_array() ? Role::Request : Role::None;
        case Role::Request:
            return isArray && parent.key == "params" ? Role::RequestParams : Role::None;
        case Role::RequestParams:
            return isArray && parent.count == 0 ? Role::Entries : Role::None;
        case Role::Entries:
            return isArray ? Role::None : Role::Entry;
        case Role::Entry:
            return isArray && parent.key == "params" ? Role::EntryParams : Role::None;
        case Role::EntryParams:
            return Role::None;
        }
        return Role::None;
    }

    bool dropped() const { return !frames_.empty() && frames_.back().dropRest; }

    bool isFirstParam() const
    {
        if (frames_.empty())
            return false;
        const Frame& f = frames_.back();
        return (f.role == Role::RequestParams || f.role == Role::EntryParams) && f.count == 0;
    }

    // Puts the value where the parser is; where it went.
    Json* place(Json value)
    {
        if (frames_.empty()) {
            root = std::move(value);
            return &root;
        }
        Frame& f = frames_.back();
        ++f.count;
        if (f.value->is_array()) {
            auto& array = f.value->get_ref<Json::array_t&>();
            array.push_back(std::move(value));
            return &array.back();
        }
        return &f.members->add(std::move(f.key), std::move(value));
    }

    const TokenCheck* accepted_;
    const bool requests_;
    std::vector<Frame> frames_;
    int depth_ = 0;
    size_t skipping_ = 0;  // depth inside a value read but not kept
};

}  // namespace

Json& ObjectBuilder::add(std::string name, Json value)
{
    Container& members = *members_;
    if (!index_ && members.size() >= indexFrom) {
        index_ = std::make_unique<std::unordered_map<std::string, size_t>>();
        for (size_t i = 0; i < members.size(); ++i)
            index_->emplace(members[i].first, i);
    }
    if (index_) {
        if (auto it = index_->find(name); it != index_->end()) {
            repeated_ = true;
            return members[it->second].second = std::move(value);
        }
        index_->emplace(name, members.size());
    } else {
        for (auto& [existing, old] : members)
            if (existing == name) {
                repeated_ = true;
                return old = std::move(value);
            }
    }
    members.emplace_back(std::move(name), std::move(value));
    return members.back().second;
}

namespace {

std::optional<Json> read(std::string_view text, const TokenCheck* accepted, bool requests)
{
    // The parser would skip a byte-order mark silently; a JSON-RPC text never
    // carries one.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::nullopt;
    Reader reader(accepted, requests);
    if (!Json::sax_parse(text.begin(), text.end(), &reader))
        return std::nullopt;
    return std::move(reader.root);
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
    return read(text, nullptr, false);
}

std::optional<Json> parseRequest(std::string_view text)
{
    return read(text, nullptr, true);
}

std::optional<Json> parseRequest(std::string_view text, const TokenCheck& accepted)
{
    return read(text, &accepted, true);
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
