// URIs split, compared and redacted through libcurl's URL parser (the parser
// the transfers themselves use), the file name a URI suggests, and the
// decoding of "thunder://" links into the URL they wrap.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tulvo {

// Parts in their encoded form; a part libcurl cannot give is empty. The
// scheme is lower case and the port the scheme's default when none is named.
struct UriParts {
    std::string scheme;
    std::string user;
    std::string password;
    std::string host;  // an IPv6 address keeps its brackets
    std::string port;
    std::string path;
    std::string query;
};

std::optional<UriParts> parseUri(std::string_view text);

// Same scheme, host (ASCII case ignored) and port; false when either does not parse.
bool sameOrigin(std::string_view a, std::string_view b);

// The URI without user, password and query, for log lines and messages;
// text that does not parse comes back unchanged.
std::string redactUri(std::string_view text);

// The "filename" query parameter when it gives a usable name, else the last
// path segment; always passed through sanitizeFileName. May be empty.
std::string fileNameFromUri(std::string_view text);

bool isThunderLink(std::string_view text);
// The URL a "thunder://" link wraps, bytes outside printable ASCII percent-encoded.
std::optional<std::string> decodeThunderLink(std::string_view text);

}  // namespace tulvo
