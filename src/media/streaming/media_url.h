// URLs named by manifests and playlists, resolved against the URL that
// answered. Only http and https URLs come out: a manifest must not make the
// program read local files or speak other protocols.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tulvo::media::streaming {

// A parsed base URL, cheap to copy; libcurl's URL handle stays inside.
class BaseUrl {
public:
    // Throws FormatError (UrlError) when the text is not an http or https URL.
    explicit BaseUrl(std::string_view url);

    // The reference resolved against this URL (RFC 3986); throws FormatError
    // (UrlError) for another scheme or a reference that does not parse.
    std::string resolve(std::string_view reference) const;
    // A base for references inside the resolved reference (a BaseURL chain).
    BaseUrl child(std::string_view reference) const;

    const std::string& text() const;

private:
    struct Impl;
    std::shared_ptr<const Impl> impl_;
};

std::string resolveMediaUrl(std::string_view base, std::string_view reference);

}  // namespace tulvo::media::streaming
