/*
 * Translates XML-RPC calls into JSON-RPC shaped requests and JSON responses back into XML-RPC
 * documents. On the way in, the XML reader's events build a tree of nodes, and only after the
 * whole document has been accepted does a recursive walk turn that tree into JSON. On the way out,
 * a second recursive walk appends markup to one string, with errors first reshaped into fault
 * structs. Input that cannot be mapped raises a Generic error. No state outlives a call.
 */
#include "rpc/xml_rpc.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "core/error.h"
#include "core/text.h"
#include "core/xml_reader.h"

namespace tulvo::rpc::xml {

namespace {

struct Node {
    std::string name;
    std::string text;  // character data directly inside, in document order
    std::vector<std::unique_ptr<Node>> children;
};

class TreeReader : public XmlHandler {
public:
    // Owns the whole tree; it stays null when no element was ever started.
    std::unique_ptr<Node> root;

    void startElement(std::string_view name, const char* const*) override
    {
        // Checked before the push, so at most maxDepth elements are open at once. This also bounds
        // the recursion of parseValue over the finished tree.
        if (stack_.size() >= maxDepth)
            throwError(ErrorCode::Generic, "XML-RPC document is nested too deeply");
        auto node = std::make_unique<Node>();
        node->name = name;
        // The raw pointer is taken before the move because ownership goes to root or to the
        // parent's children. Nodes live on the heap, so it stays valid when those vectors grow.
        Node* raw = node.get();
        if (stack_.empty())
            root = std::move(node);
        else
            stack_.back()->children.push_back(std::move(node));
        stack_.push_back(raw);
    }

    void endElement() override
    {
        if (!stack_.empty())
            stack_.pop_back();
    }

    void text(std::string_view data) override
    {
        // Text goes to the innermost open element only and is appended, since character data may
        // arrive in pieces: "a<b/>c" leaves "ac" in the outer node.
        if (!stack_.empty())
            stack_.back()->text.append(data);
    }

private:
    // Path of open elements from the root to the innermost; non-owning pointers into the tree
    // under root.
    std::vector<Node*> stack_;
};

// Returns the first direct child of that name, or null; later duplicates are ignored.
const Node* child(const Node& node, std::string_view name)
{
    for (const auto& c : node.children)
        if (c->name == name)
            return c.get();
    return nullptr;
}

// Accepts surrounding whitespace and one sign, then digits only. Empty input, a lone sign or a
// value outside int64_t gives nullopt.
std::optional<int64_t> parseInteger(std::string_view text)
{
    text = trim(text);
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    } else if (text.size() > 1 && text[0] == '+' && text[1] != '-') {
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Accumulated as a negative number so that INT64_MIN fits.
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const int digit = c - '0';
        // Tests for overflow before multiplying, as signed overflow is undefined. With value at
        // -922337203685477580, digit 8 passes and yields INT64_MIN, while digit 9 makes the limit
        // -922337203685477579 and is rejected.
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus sign is
        // refused here rather than negated.
        if (value == std::numeric_limits<int64_t>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

Json parseValue(const Node& value)
{
    // A value without a type element is a string, kept with its whitespace.
    if (value.children.empty())
        return value.text;
    // Only the first child element decides the type; text around it, such as indentation, is
    // ignored.
    const Node& typed = *value.children.front();
    const std::string& type = typed.name;
    if (type == "i4" || type == "i8" || type == "int") {
        if (auto number = parseInteger(typed.text))
            return *number;
        throwError(ErrorCode::Generic, "Invalid XML-RPC integer {}", typed.text);
    }
    if (type == "boolean") {
        const auto text = trim(typed.text);
        if (text == "1" || text == "0")
            return text == "1";
        throwError(ErrorCode::Generic, "Invalid XML-RPC boolean {}", typed.text);
    }
    if (type == "double") {
        if (auto number = parseDouble(trim(typed.text)))
            return *number;
        throwError(ErrorCode::Generic, "Invalid XML-RPC double {}", typed.text);
    }
    if (type == "string" || type == "dateTime.iso8601")
        return typed.text;
    // The payload stays base64 encoded; only line breaks and blanks are dropped, so "YW Jj"
    // becomes "YWJj".
    if (type == "base64") {
        std::string packed;
        for (const char c : typed.text)
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
                packed.push_back(c);
        return packed;
    }
    if (type == "nil")
        return nullptr;
    if (type == "array") {
        Json array = Json::array();
        // Lenient, unlike struct below: a missing data element gives an empty array, and children
        // other than value are skipped.
        if (const Node* data = child(typed, "data"))
            for (const auto& element : data->children)
                if (element->name == "value")
                    array.push_back(parseValue(*element));
        return array;
    }
    if (type == "struct") {
        Json object = Json::object();
        ObjectBuilder members(object);
        for (const auto& member : typed.children) {
            const Node* name = member->name == "member" ? child(*member, "name") : nullptr;
            const Node* inner = name ? child(*member, "value") : nullptr;
            if (!inner)
                throwError(ErrorCode::Generic, "Invalid XML-RPC struct member");
            members.add(name->text, parseValue(*inner));
        }
        return object;
    }
    throwError(ErrorCode::Generic, "Unsupported XML-RPC type {}", type);
}

void writeValue(const Json& value, std::string& out)
{
    out += "<value>";
    switch (value.type()) {
    case Json::value_t::boolean:
        out += value.get<bool>() ? "<boolean>1</boolean>" : "<boolean>0</boolean>";
        break;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: {
        // The double serves only to pick the tag: 2147483647 goes out as int, 2147483648 as i8.
        // The digits come from the integer itself, so large values lose no precision.
        const auto asDouble = value.get<double>();
        const bool small = asDouble >= -2147483648.0 && asDouble <= 2147483647.0;
        const std::string digits = value.is_number_unsigned()
                                       ? std::to_string(value.get<uint64_t>())
                                       : std::to_string(value.get<int64_t>());
        out += small ? "<int>" : "<i8>";
        out += digits;
        out += small ? "</int>" : "</i8>";
        break;
    }
    case Json::value_t::number_float: {
        const double number = value.get<double>();
        out += "<double>";
        // XML-RPC doubles cannot express NaN or infinity, so those are sent as 0.
        out += std::isfinite(number) ? fmt::format("{}", number) : "0";
        out += "</double>";
        break;
    }
    case Json::value_t::string:
        out += "<string>";
        appendXmlEscaped(value.get_ref<const std::string&>(), out);
        out += "</string>";
        break;
    case Json::value_t::array:
        out += "<array><data>";
        for (const auto& element : value)
            writeValue(element, out);
        out += "</data></array>";
        break;
    case Json::value_t::object:
        out += "<struct>";
        for (auto member = value.begin(); member != value.end(); ++member) {
            out += "<member><name>";
            appendXmlEscaped(member.key(), out);
            out += "</name>";
            writeValue(member.value(), out);
            out += "</member>";
        }
        out += "</struct>";
        break;
    default:  // null and anything without an XML-RPC form
        out += "<string></string>";
        break;
    }
    out += "</value>";
}

// Builds the faultCode and faultString struct from a JSON-RPC error. A missing or unusable code
// becomes 1 and a missing message the empty string, so any input, even null, yields a complete
// fault.
Json faultOf(const Json& error)
{
    int64_t code = 1;
    std::string message;
    if (error.is_object()) {
        auto it = error.find("code");
        // is_number_integer() is also true for unsigned values, and one above INT64_MAX would turn
        // negative in the conversion, so it keeps the default instead.
        if (it != error.end() && it->is_number_integer() &&
            (!it->is_number_unsigned() ||
             it->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())))
            code = it->get<int64_t>();
        it = error.find("message");
        if (it != error.end() && it->is_string())
            message = it->get<std::string>();
    }
    Json fault = Json::object();
    fault["faultCode"] = code;
    fault["faultString"] = std::move(message);
    return fault;
}

}  // namespace

Json decodeRequest(std::string_view document)
{
    TreeReader state;
    const XmlOutcome outcome = readXml(document, state);
    // Entity expansion is how XML documents blow up.
    if (outcome.kind == XmlOutcome::Kind::Entity)
        throwError(ErrorCode::Generic, "XML-RPC documents must not declare entities");
    if (outcome.kind == XmlOutcome::Kind::Malformed)
        throwError(ErrorCode::Generic, "Invalid XML-RPC document: {}", outcome.detail);
    if (!state.root || state.root->name != "methodCall")
        throwError(ErrorCode::Generic, "Not an XML-RPC methodCall");

    const Node* methodName = child(*state.root, "methodName");
    const std::string method = methodName ? std::string(trim(methodName->text)) : std::string();
    if (method.empty())
        throwError(ErrorCode::Generic, "XML-RPC methodCall has no methodName");

    // A call without params gets an empty array, but anything in the list other than a param
    // holding a value is an error, so positions never shift silently.
    Json params = Json::array();
    if (const Node* list = child(*state.root, "params")) {
        for (const auto& param : list->children) {
            const Node* value = param->name == "param" ? child(*param, "value") : nullptr;
            if (!value)
                throwError(ErrorCode::Generic, "Invalid XML-RPC param");
            params.push_back(parseValue(*value));
        }
    }
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    // XML-RPC calls carry no id, so a constant fills the field.
    request["id"] = 0;
    request["method"] = method;
    request["params"] = std::move(params);
    return request;
}

std::string encodeResponse(const Json& response, bool multicall)
{
    std::string out = "<?xml version=\"1.0\"?><methodResponse>";
    if (response.is_object() && !response.contains("error")) {
        Json result = response.contains("result") ? response["result"] : Json();
        // In a multicall result, an object element stands for a failed call:
        // {"code":1,"message":"x"} becomes {"faultCode":1,"faultString":"x"}. The flag is needed
        // because an ordinary result may be an array of objects that must go out unchanged. The
        // edit works on a copy, leaving response untouched.
        if (multicall && result.is_array())
            for (auto& element : result)
                if (element.is_object())
                    element = faultOf(element);
        out += "<params><param>";
        writeValue(result, out);
        out += "</param></params>";
    } else {
        out += "<fault>";
        // A response that is not an object also ends here, as a fault with code 1 and an empty
        // message.
        writeValue(faultOf(response.is_object() ? response["error"] : Json()), out);
        out += "</fault>";
    }
    out += "</methodResponse>";
    return out;
}

}  // namespace tulvo::rpc::xml
