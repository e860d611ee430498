// libcurl's URL API stays in this file; callers see plain texts.
#include "core/uri.h"

#include <memory>

#include <curl/curl.h>

#include "core/path.h"
#include "core/recent.h"
#include "core/text.h"

namespace tulvo {

namespace {

// The first flag lets schemes that libcurl cannot transfer parse as well; the second
// percent-encodes characters such as blanks instead of refusing them.
constexpr unsigned parseFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;
constexpr std::string_view thunderScheme = "thunder://";

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Null stands for every failure, so callers test just the handle. The copy into a std::string
// supplies the terminating NUL that curl needs.
UrlHandle parseHandle(std::string_view text)
{
    // A NUL would silently cut the text short and parse another URI.
    if (text.find('\0') != std::string_view::npos)
        return nullptr;
    UrlHandle url(curl_url());
    if (!url)
        return nullptr;
    if (curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), parseFlags) != CURLUE_OK)
        return nullptr;
    return url;
}

// An absent part and an empty one both come back as an empty string. curl allocates the value, so
// it is copied and then released with curl_free.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0)
{
    char* value = nullptr;
    if (curl_url_get(url, which, &value, flags) != CURLUE_OK || !value)
        return {};
    std::string out(value);
    curl_free(value);
    return out;
}

std::optional<UriParts> parseFresh(std::string_view text)
{
    const UrlHandle url = parseHandle(text);
    if (!url)
        return std::nullopt;
    UriParts parts;
    parts.scheme = toLower(part(url.get(), CURLUPART_SCHEME));
    parts.user = part(url.get(), CURLUPART_USER);
    parts.password = part(url.get(), CURLUPART_PASSWORD);
    parts.host = part(url.get(), CURLUPART_HOST);
    parts.port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    parts.path = part(url.get(), CURLUPART_PATH);
    parts.query = part(url.get(), CURLUPART_QUERY);
    return parts;
}

}  // namespace

std::optional<UriParts> parseUri(std::string_view text)
{
    // A download parses its few URIs again and again (naming, origin checks,
    // host keys), between other downloads' turns.
    thread_local Recent<std::optional<UriParts>, 32> recent;
    // A failed parse is remembered too, as an empty optional. The result is returned as a copy, so
    // a later call that reuses the slot cannot change it.
    return recent.get(text, [](const std::string& fresh) { return parseFresh(fresh); });
}

bool sameOrigin(std::string_view a, std::string_view b)
{
    const auto left = parseUri(a);
    const auto right = parseUri(b);
    return left && right && left->scheme == right->scheme && iequals(left->host, right->host) &&
           left->port == right->port;
}

std::string redactUri(std::string_view text)
{
    const UrlHandle url = parseHandle(text);
    if (!url)
        return std::string(text);
    // A null value removes the part from the handle, and the URL is then rebuilt from what
    // remains.
    curl_url_set(url.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
    std::string out = part(url.get(), CURLUPART_URL);
    // Never fall back to the original text: it holds what had to go.
    return out;
}

// A "filename" query parameter wins over the last path segment. If its value sanitizes to nothing,
// the search goes on to the next parameter and in the end to the path.
std::string fileNameFromUri(std::string_view text)
{
    const auto parts = parseUri(text);
    if (!parts)
        return {};
    for (const auto& piece : split(parts->query, '&')) {
        const size_t equals = piece.find('=');
        if (equals == std::string::npos)
            continue;
        if (percentDecode(std::string_view(piece).substr(0, equals)) != "filename")
            continue;
        std::string value = piece.substr(equals + 1);
        // "+" must become a blank before the percent-decoding, or a real plus sign written as
        // "%2B" would be turned into a blank too.
        for (auto& c : value)
            if (c == '+')
                c = ' ';
        std::string name = sanitizeFileName(percentDecode(value));
        if (!name.empty())
            return name;
    }
    const std::string_view path = parts->path;
    const size_t slash = path.rfind('/');
    const std::string_view segment = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::string decoded = percentDecode(segment);
    // If the decoded bytes are not UTF-8, the name is made from the segment with its escapes
    // intact.
    return sanitizeFileName(isValidUtf8(decoded) ? std::string_view(decoded) : segment);
}

bool isThunderLink(std::string_view text)
{
    return istartsWith(trim(text), thunderScheme);
}

// The payload is base64 of "AA", the real link and "ZZ".
std::optional<std::string> decodeThunderLink(std::string_view text)
{
    if (!isThunderLink(text))
        return std::nullopt;
    std::string payload(trim(text).substr(thunderScheme.size()));
    // Escapes such as "%3D" for "=" have to go first, as base64Decode refuses "%".
    if (payload.find('%') != std::string::npos)
        payload = percentDecode(payload);
    // Text ending in "Z" never encodes to a final "/", so a slash here is no data and would add a
    // stray symbol.
    while (!payload.empty() && payload.back() == '/')
        payload.pop_back();
    const auto decoded = base64Decode(payload);
    if (!decoded)
        return std::nullopt;
    const std::string_view bytes = *decoded;
    // More than 4 bytes means that something lies between the two markers, and it keeps the
    // subtraction below from wrapping.
    if (bytes.size() <= 4 || bytes.substr(0, 2) != "AA" || bytes.substr(bytes.size() - 2) != "ZZ")
        return std::nullopt;
    const std::string_view inner = trim(bytes.substr(2, bytes.size() - 4));
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (char c : inner) {
        const auto byte = static_cast<unsigned char>(c);
        // Blanks, controls and non-ASCII bytes are escaped, while "%" is left alone so that
        // escapes already in the link are not encoded twice.
        if (byte < 33 || byte > 126) {
            out += '%';
            out += digits[byte >> 4];
            out += digits[byte & 0x0F];
        } else {
            out += c;
        }
    }
    if (out.empty())
        return std::nullopt;
    return out;
}

}  // namespace tulvo
