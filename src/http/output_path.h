// The name an HTTP download's file gets, from the out option, a hint, the
// response's Content-Disposition, the URL and its Content-Type. Pure text
// functions; HttpTask::decidePath adds the file system and stored progress.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tulvo::http {

// The extension for a media type ("application/pdf; charset=x" gives ".pdf"),
// empty when the type is not in the table.
std::string_view extensionForContentType(std::string_view contentType);

struct NameSources {
    std::string out;                 // the out option: used unchanged when set
    std::string hint;                // filename-hint
    std::string hintSource;          // filename-hint-source
    std::string contentDisposition;  // raw header value
    std::string contentType;         // raw header value
    std::string effectiveUrl;        // after redirects
    std::string mirrorUrl;           // the URL the connection was made for
    // The name mirrorUrl suggests (fileNameFromUri), when already known.
    std::optional<std::string> mirrorName;
};

// The file name (or, from out, a relative or absolute path) to save under.
// Everything taken from the response or the URL is a single safe file name.
std::string chooseFileName(const NameSources& sources);

}  // namespace tulvo::http
