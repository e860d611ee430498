// A download's options as the settings of one curl easy handle: protocols,
// redirects, time-outs, request headers, TLS, name resolution, credentials,
// proxies and cookies. Callers add what is specific to their request after.
#pragma once

#include <functional>
#include <string>

namespace tulvo {
class Options;
struct UriParts;
}

namespace tulvo::fetch {

// curl's receive buffer of every transfer (CURLOPT_BUFFERSIZE): large reads
// keep a fast connection's cost per byte low.
constexpr long transferBufferSize = 512 * 1024;

// What the checks that the settings install need while curl runs the
// request, and the reason when one of them refused it. Its owner keeps it
// for as long as the easy handle runs the request.
struct RequestChecks {
    std::string ownKnownHosts;     // where a new SFTP host's key is recorded
    std::string listedKnownHosts;  // the known-hosts file curl compares with
    std::string refusal;           // empty while nothing was refused
};

// Applies the settings to `easy` (curl's CURL*) sharing `share` (CURLSH*).
// `originUrl` is the URI the credentials belong to; each extra request header
// line goes to `addHeader`. `cookieImportKey` records the browser cookie
// database already imported into the share handle's store. Throws Error 1
// "Unsupported transfer setting N" when curl refuses a setting.
// `parsedUrl`, when not null, is url already parsed. With `checks`, an SFTP
// host unknown to the user's known hosts is checked against our own list
// (and recorded there when new); without, it is refused.
void configureHandle(void* easy, void* share, std::string& cookieImportKey, const Options& options,
                     const std::string& url, const std::string& originUrl,
                     const std::function<void(const std::string&)>& addHeader,
                     const UriParts* parsedUrl = nullptr, RequestChecks* checks = nullptr);

// The no-proxy text as curl's CURLOPT_NOPROXY for a request to `host`: ";"
// separates like ",", an entry with "*" is a glob kept (as the host) only when
// the host matches it.
std::string noProxyFor(const std::string& noProxy, const std::string& host);

}  // namespace tulvo::fetch
