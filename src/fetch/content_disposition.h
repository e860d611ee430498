// Reading two response headers: the file name a Content-Disposition header
// offers (plain, RFC 5987 extended and RFC 2047 encoded-word forms), and the
// byte range of a Content-Range header, with the 206-without-header and the
// 416 cases; and a status line's reason phrase. Pure text functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulvo::fetch {

struct ContentRange {
    int64_t start = 0;
    int64_t end = 0;     // last byte, inclusive
    int64_t total = -1;  // length of the whole resource; -1 when not given

    friend bool operator==(const ContentRange&, const ContentRange&) = default;
};

// The offered name as UTF-8, reduced to its last path component; empty when
// the header offers none. Not yet a safe file name: callers pass it through
// sanitizeFileName.
std::string filenameFromContentDisposition(std::string_view value);

// The text after the last "/" or "\"; "." and ".." give the empty text.
std::string lastPathComponent(std::string_view name);

std::optional<ContentRange> parseContentRange(std::string_view value);

// The range a 206 reply without Content-Range covers for a request of
// [start, end) (end = the largest int64 for an open request) answered with
// this Content-Length.
std::optional<ContentRange> impliedContentRange(int64_t start, int64_t end, int64_t length);

// The resource length that the Content-Range of a 416 reply states ("bytes */N").
std::optional<int64_t> parseUnsatisfiedRange(std::string_view value);

// The reason phrase of a status line ("HTTP/1.1 404 Not Found"), printable
// ASCII cut to a few words, as failure messages quote it; empty where the
// server gave none (HTTP/2) or sent other bytes.
std::string statusReason(std::string_view statusLine);

}  // namespace tulvo::fetch
