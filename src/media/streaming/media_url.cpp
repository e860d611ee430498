// libcurl's URL API stays in this file.
#include "media/streaming/media_url.h"

#include <cctype>
#include <new>

#include <curl/curl.h>

#include "core/text.h"
#include "media/streaming/client_error.h"

namespace tulvo::media::streaming {

namespace {

// Ties a handle's life to unique_ptr, so a throw while parsing or resolving still frees it through
// libcurl's own cleanup.
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// CURLU_NON_SUPPORT_SCHEME makes libcurl accept schemes it cannot transfer, so refusing a scheme
// rests on requireWebScheme alone.
constexpr unsigned kSetFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;

// The scheme a reference names (RFC 3986 section 3.1), lower case, or empty
// for a relative reference.
std::string schemeOf(std::string_view reference)
{
    // A scheme starts with a letter, so "//host/a", "?q=1" and "1.ts" are relative. The cast
    // matters for bytes above 127, which isalpha must not receive as negative values.
    if (reference.empty() || !std::isalpha(static_cast<unsigned char>(reference[0])))
        return {};
    for (size_t i = 1; i < reference.size(); ++i) {
        const char c = reference[i];
        if (c == ':')
            return toLower(reference.substr(0, i));
        // A slash or other foreign character before the first colon means a relative reference:
        // "seg/a:b.ts" gives an empty result, while "seg:1.ts" gives the scheme "seg".
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    }
    return {};
}

void requireWebScheme(std::string_view scheme)
{
    // An empty scheme fails too, so a base URL must be absolute; resolve therefore skips this
    // check for relative references.
    if (scheme != "http" && scheme != "https")
        throw FormatError("Media URLs must use http or https, not \"" + std::string(scheme) + ":\"",
                          ClientCode::UrlError);
}

std::string urlText(CURLU* url)
{
    char* value = nullptr;
    if (curl_url_get(url, CURLUPART_URL, &value, 0) != CURLUE_OK || !value)
        throw FormatError("Invalid media URL", ClientCode::UrlError);
    std::string out(value);
    curl_free(value);
    return out;
}

}  // namespace

// Filled once by the constructor, then shared as const among copies of a BaseUrl; changing it
// later would change them all.
struct BaseUrl::Impl {
    UrlHandle handle;
    std::string text;
};

BaseUrl::BaseUrl(std::string_view url)
{
    const std::string_view trimmed = trim(url);
    // c_str() ends at the first NUL, so libcurl would parse a shorter URL than the one checked
    // here.
    if (trimmed.find('\0') != std::string_view::npos)
        throw FormatError("Invalid media URL", ClientCode::UrlError);
    requireWebScheme(schemeOf(trimmed));
    auto impl = std::make_shared<Impl>();
    impl->handle.reset(curl_url());
    if (!impl->handle)
        throw std::bad_alloc();
    if (curl_url_set(impl->handle.get(), CURLUPART_URL, std::string(trimmed).c_str(), kSetFlags) != CURLUE_OK)
        throw FormatError("Invalid media URL", ClientCode::UrlError);
    // The text is read back from libcurl, so it may differ from the input in form.
    impl->text = urlText(impl->handle.get());
    impl_ = std::move(impl);
}

std::string BaseUrl::resolve(std::string_view reference) const
{
    const std::string_view trimmed = trim(reference);
    if (trimmed.find('\0') != std::string_view::npos)
        throw FormatError("Invalid media URL", ClientCode::UrlError);
    const std::string scheme = schemeOf(trimmed);
    if (!scheme.empty())
        requireWebScheme(scheme);
    UrlHandle copy(curl_url_dup(impl_->handle.get()));
    if (!copy)
        throw std::bad_alloc();
    if (curl_url_set(copy.get(), CURLUPART_URL, std::string(trimmed).c_str(), kSetFlags) != CURLUE_OK)
        throw FormatError("Invalid media URL", ClientCode::UrlError);
    std::string out = urlText(copy.get());
    // The base is http(s) and so is any absolute reference; checked again so
    // that nothing else can come out whatever the resolution did.
    requireWebScheme(schemeOf(out));
    return out;
}

BaseUrl BaseUrl::child(std::string_view reference) const
{
    return BaseUrl(resolve(reference));
}

const std::string& BaseUrl::text() const
{
    return impl_->text;
}

std::string resolveMediaUrl(std::string_view base, std::string_view reference)
{
    return BaseUrl(base).resolve(reference);
}

}  // namespace tulvo::media::streaming
