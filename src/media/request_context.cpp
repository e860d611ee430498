/*
 * Turns the JSON text of per-origin request headers into RequestContext entries, accepting the
 * whole list or none of it. The text passes a size limit and strict parsing, then each entry's URL
 * is checked, and then each header is lower-cased, measured and tested. Every broken rule ends in
 * the same refuse(), so no partial list reaches the caller. isHttpUrl also stands alone as a
 * public check.
 */
#include "media/request_context.h"

#include <array>
#include <memory>

#include <curl/curl.h>

#include "core/uri.h"
#include "media/json_input.h"

namespace tulvo::media {

namespace {

constexpr size_t kMaxTextBytes = 262144;
constexpr size_t kMaxContexts = 8;
constexpr size_t kMaxUrlBytes = 16384;
constexpr size_t kMaxHeaders = 32;
constexpr size_t kMaxNameBytes = 128;
constexpr size_t kMaxValueBytes = 8192;
// Limits one context's names and values together, so two values of the full 8192 bytes are already
// too many once their names are added.
constexpr size_t kMaxContextBytes = 16384;

// Headers that belong to the transport's own framing of a request, or that
// would point it at a proxy or turn it conditional.
constexpr std::array<std::string_view, 10> kRefusedNames = {
    "host",    "connection", "content-length", "transfer-encoding", "range",
    "accept-encoding", "keep-alive", "te", "trailer", "upgrade"};
constexpr std::array<std::string_view, 2> kRefusedPrefixes = {"proxy-", "if-"};

[[noreturn]] void refuse()
{
    kContextsRefusal.fail();
}

// Upper case is not accepted, because parseRequestContexts lowers names before they get here.
bool isTokenChar(unsigned char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_~`|").find(static_cast<char>(c)) != std::string_view::npos;
}

bool validName(const std::string& name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name) {
        if (!isTokenChar(c))
            return false;
    }
    return true;
}

bool validValue(const std::string& value)
{
    for (unsigned char c : value) {
        // A CR or LF would end the header line early. The unsigned type matters: bytes from 0x80
        // up would be negative as signed char and be refused here.
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

// Compares exactly, so the name must already be in lower case.
bool refusedName(const std::string& name)
{
    for (std::string_view refused : kRefusedNames) {
        if (name == refused)
            return true;
    }
    for (std::string_view prefix : kRefusedPrefixes) {
        if (name.starts_with(prefix))
            return true;
    }
    return false;
}

}  // namespace

bool isHttpUrl(std::string_view text)
{
    // The explicit length keeps the leading NUL in the set. This runs first because libcurl gets a
    // C string and would stop at a NUL.
    if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos)
        return false;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url)
        return false;
    const std::string copy(text);
    // Without a default-scheme flag, text that has no scheme fails here.
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_DISALLOW_USER) != CURLUE_OK)
        return false;
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr)
        return false;
    const std::string_view name(scheme);
    // libcurl returns the scheme in lower case. `name` points into its buffer, so the comparison
    // has to come before curl_free.
    const bool http = name == "http" || name == "https";
    curl_free(scheme);
    return http;
}

std::vector<RequestContext> parseRequestContexts(std::string_view text)
{
    if (text.empty())
        return {};
    if (text.size() > kMaxTextBytes)
        refuse();
    const nlohmann::json root = parseStrictJson(text, kContextsRefusal);
    if (!root.is_array() || root.size() > kMaxContexts)
        refuse();

    std::vector<RequestContext> contexts;
    for (const nlohmann::json& entry : root) {
        RequestContext context;
        context.url = stringField(entry, "url", kMaxUrlBytes);
        auto headers = entry.find("headers");
        // With both fields present, a size of two rules out unknown ones.
        if (headers == entry.end() || !isHttpUrl(context.url) || entry.size() != 2)
            refuse();
        if (!headers->is_array() || headers->size() > kMaxHeaders)
            refuse();
        for (const RequestContext& accepted : contexts) {
            if (sameOrigin(accepted.url, context.url))
                refuse();
        }
        size_t bytes = 0;
        for (const nlohmann::json& header : *headers) {
            std::string name = stringField(header, "name", kMaxNameBytes);
            // Lowered before the insertion below, so "Cookie" and "cookie" count as duplicates.
            // Only ASCII letters change, whatever the locale.
            for (char& c : name) {
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
            }
            std::string value = stringField(header, "value", kMaxValueBytes);
            if (header.size() != 2)
                refuse();
            bytes += name.size() + value.size();
            if (bytes > kMaxContextBytes || !validName(name) || !validValue(value) || refusedName(name))
                refuse();
            // A repeated name is refused rather than merged or overwritten.
            if (!context.headers.emplace(std::move(name), std::move(value)).second)
                refuse();
        }
        contexts.push_back(std::move(context));
    }
    return contexts;
}

}  // namespace tulvo::media
