#include "rpc/xml_rpc.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <expat.h>

#include "core/error.h"
#include "core/text.h"

namespace tulvo::rpc::xml {

namespace {

struct Node {
    std::string name;
    std::string text;  // character data directly inside, in document order
    std::vector<std::unique_ptr<Node>> children;
};

struct ParseState {
    XML_Parser parser = nullptr;
    std::unique_ptr<Node> root;
    std::string error;
    std::vector<Node*> stack;
};

void fail(ParseState& state, std::string message)
{
    if (!state.error.empty())
        return;
    state.error = std::move(message);
    XML_StopParser(state.parser, XML_FALSE);
}

void XMLCALL onStart(void* data, const XML_Char* name, const XML_Char**)
{
    auto& state = *static_cast<ParseState*>(data);
    if (!state.error.empty())
        return;
    if (state.stack.size() >= maxDepth) {
        fail(state, "XML-RPC document is nested too deeply");
        return;
    }
    auto node = std::make_unique<Node>();
    node->name = name;
    Node* raw = node.get();
    if (state.stack.empty())
        state.root = std::move(node);
    else
        state.stack.back()->children.push_back(std::move(node));
    state.stack.push_back(raw);
}

void XMLCALL onEnd(void* data, const XML_Char*)
{
    auto& state = *static_cast<ParseState*>(data);
    if (state.error.empty() && !state.stack.empty())
        state.stack.pop_back();
}

void XMLCALL onText(void* data, const XML_Char* text, int length)
{
    auto& state = *static_cast<ParseState*>(data);
    if (state.error.empty() && !state.stack.empty())
        state.stack.back()->text.append(text, static_cast<size_t>(length));
}

// Any declaration at all: entity expansion is how XML documents blow up.
void XMLCALL onEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*)
{
    fail(*static_cast<ParseState*>(data), "XML-RPC documents must not declare entities");
}

struct ParserDeleter {
    void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

const Node* child(const Node& node, std::string_view name)
{
    for (const auto& c : node.children)
        if (c->name == name)
            return c.get();
    return nullptr;
}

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
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == std::numeric_limits<int64_t>::min())
            return std::nullopt;
        value = -value;
    }
    return value;
}

Json parseValue(const Node& value)
{
    if (value.children.empty())
        return value.text;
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
        if (const Node* data = child(typed, "data"))
            for (const auto& element : data->children)
                if (element->name == "value")
                    array.push_back(parseValue(*element));
        return array;
    }
    if (type == "struct") {
        Json object = Json::object();
        for (const auto& member : typed.children) {
            const Node* name = member->name == "member" ? child(*member, "name") : nullptr;
            const Node* inner = name ? child(*member, "value") : nullptr;
            if (!inner)
                throwError(ErrorCode::Generic, "Invalid XML-RPC struct member");
            object[name->text] = parseValue(*inner);
        }
        return object;
    }
    throwError(ErrorCode::Generic, "Unsupported XML-RPC type {}", type);
}

void escapeText(std::string_view text, std::string& out)
{
    std::string repaired;
    if (!isValidUtf8(text)) {
        repaired = repairUtf8(text);
        text = repaired;
    }
    for (const char c : text) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            // XML 1.0 cannot carry these at all.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r')
                break;
            out.push_back(c);
        }
    }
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
        out += std::isfinite(number) ? fmt::format("{}", number) : "0";
        out += "</double>";
        break;
    }
    case Json::value_t::string:
        out += "<string>";
        escapeText(value.get_ref<const std::string&>(), out);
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
            escapeText(member.key(), out);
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

Json faultOf(const Json& error)
{
    int64_t code = 1;
    std::string message;
    if (error.is_object()) {
        auto it = error.find("code");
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
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
    if (!parser)
        throw std::bad_alloc();
    if (document.size() > 0x7FFFFFFF)
        throwError(ErrorCode::Generic, "XML-RPC document is too large");
    ParseState state;
    state.parser = parser.get();
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetEntityDeclHandler(parser.get(), onEntityDecl);

    const auto status =
        XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
    if (!state.error.empty())
        throwError(ErrorCode::Generic, "{}", state.error);
    if (status != XML_STATUS_OK)
        throwError(ErrorCode::Generic, "Invalid XML-RPC document: {}",
                   XML_ErrorString(XML_GetErrorCode(parser.get())));
    if (!state.root || state.root->name != "methodCall")
        throwError(ErrorCode::Generic, "Not an XML-RPC methodCall");

    const Node* methodName = child(*state.root, "methodName");
    const std::string method = methodName ? std::string(trim(methodName->text)) : std::string();
    if (method.empty())
        throwError(ErrorCode::Generic, "XML-RPC methodCall has no methodName");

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
        if (multicall && result.is_array())
            for (auto& element : result)
                if (element.is_object())
                    element = faultOf(element);
        out += "<params><param>";
        writeValue(result, out);
        out += "</param></params>";
    } else {
        out += "<fault>";
        writeValue(faultOf(response.is_object() ? response["error"] : Json()), out);
        out += "</fault>";
    }
    out += "</methodResponse>";
    return out;
}

}  // namespace tulvo::rpc::xml
