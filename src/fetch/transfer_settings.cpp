#include "fetch/transfer_settings.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <vector>

#include <fnmatch.h>
#include <malloc.h>

#include <curl/curl.h>

#include "core/error.h"
#include "core/options.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/file.h"
#include "fetch/cookie_import.h"
#include "fetch/sftp_host_keys.h"

namespace tulvo::fetch {

namespace {

std::optional<std::string> urlPart(CURLU* url, CURLUPart part)
{
    char* text = nullptr;
    if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::string result(text);
    curl_free(text);
    return result;
}

// The origin URI as a referer: never its user, password or fragment.
std::string refererFromOrigin(const std::string& origin)
{
    CURLU* url = curl_url();
    if (url == nullptr) {
        return {};
    }
    std::string result;
    if (curl_url_set(url, CURLUPART_URL, origin.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) ==
        CURLUE_OK) {
        curl_url_set(url, CURLUPART_USER, nullptr, 0);
        curl_url_set(url, CURLUPART_PASSWORD, nullptr, 0);
        curl_url_set(url, CURLUPART_FRAGMENT, nullptr, 0);
        result = urlPart(url, CURLUPART_URL).value_or("");
    }
    curl_url_cleanup(url);
    return result;
}

class Settings {
public:
    explicit Settings(CURL* easy) : easy_(easy) {}

    template <typename Value>
    void set(CURLoption option, Value value)
    {
        if (curl_easy_setopt(easy_, option, value) != CURLE_OK) {
            throwError(ErrorCode::Generic, "Unsupported transfer setting {}", static_cast<int>(option));
        }
    }
    void set(CURLoption option, const std::string& value) { set(option, value.c_str()); }

private:
    CURL* easy_;
};

void applyCookies(Settings& settings, CURL*, std::string& cookieImportKey, const Options& options)
{
    settings.set(CURLOPT_COOKIEFILE, "");  // the cookie engine on: received cookies stay in the store
    if (!options.isEmpty("load-cookies")) {
        std::string path = options.get("load-cookies");
        if (isSqliteFile(path)) {
            std::string key = path + "|" + cookieFileStamp(path);
            if (key != cookieImportKey) {
                for (const std::string& line : readBrowserCookies(path)) {
                    settings.set(CURLOPT_COOKIELIST, line);
                }
                cookieImportKey = key;
            }
        } else {
            settings.set(CURLOPT_COOKIEFILE, path);
        }
    }
    if (!options.isEmpty("save-cookies")) {
        settings.set(CURLOPT_COOKIEJAR, options.get("save-cookies"));
    }
}

// Whether a netrc file is there. Every request asks, and a download of many
// small files asks many times a second: the answer for a path is kept for a
// second, so a file made or removed meanwhile counts from then on.
bool netrcExists(const std::string& path)
{
    struct Seen {
        std::string path;
        bool exists = false;
        std::chrono::steady_clock::time_point when;
    };
    thread_local Seen seen;
    const auto now = std::chrono::steady_clock::now();
    if (path != seen.path || now - seen.when >= std::chrono::seconds(1))
        seen = Seen{path, fileExists(path), now};
    return seen.exists;
}

// Whether curl may find a login in a netrc file: only when it reads one and
// the file is there (or curl must find the home folder itself).
bool netrcMayApply(const Options& options)
{
    if (options.getBool("no-netrc"))
        return false;
    if (!options.isEmpty("netrc-path"))
        return netrcExists(options.get("netrc-path"));
    const char* home = std::getenv("HOME");
    // Without HOME curl looks the home folder up itself.
    return home == nullptr || *home == '\0' || netrcExists(std::string(home) + "/.netrc");
}

}  // namespace

std::string noProxyFor(const std::string& noProxy, const std::string& host)
{
    std::string text = noProxy;
    for (char& c : text) {
        if (c == ';') {
            c = ',';
        }
    }
    std::string result;
    for (const std::string& entry : split(text, ',')) {
        std::string kept = entry;
        if (entry != "*" && entry.find('*') != std::string::npos) {
            // Only '*' is a wildcard: fnmatch's other special characters
            // are escaped, so they match themselves.
            std::string pattern;
            for (char c : entry) {
                if (c == '?' || c == '[' || c == ']' || c == '\\') {
                    pattern += '\\';
                }
                pattern += c;
            }
            if (::fnmatch(pattern.c_str(), host.c_str(), FNM_CASEFOLD) != 0) {
                continue;
            }
            kept = host;
        }
        if (!result.empty()) {
            result += ',';
        }
        result += kept;
    }
    return result;
}

void keepReceiveBuffers()
{
    static const bool done = [] {
        mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
        mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
        return true;
    }();
    (void)done;
}

void configureHandle(void* handle, void* share, std::string& cookieImportKey, const Options& options,
                     const std::string& url, const std::string& originUrl,
                     const std::function<void(const std::string&)>& addHeader, const UriParts* parsedUrl,
                     RequestChecks* checks)
{
    auto* easy = static_cast<CURL*>(handle);
    Settings settings(easy);
    std::optional<UriParts> parsed;
    if (parsedUrl == nullptr && (parsed = parseUri(url)))
        parsedUrl = &*parsed;
    const UriParts* target = parsedUrl;
    std::string scheme = target ? target->scheme : std::string();
    std::string host = target ? target->host : std::string();
    // A URL is its own origin whenever it parses.
    bool sameOriginFlag = url == originUrl ? target != nullptr : sameOrigin(url, originUrl);

    settings.set(CURLOPT_URL, url);
    settings.set(CURLOPT_SHARE, static_cast<CURLSH*>(share));
    settings.set(CURLOPT_PROTOCOLS_STR, "http,https,sftp");
    // A redirect may not switch to sftp: the SSH credentials would go to a
    // host the user never named.
    settings.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    settings.set(CURLOPT_FOLLOWLOCATION, 1L);
    settings.set(CURLOPT_MAXREDIRS, 20L);
    settings.set(CURLOPT_FAILONERROR, 1L);
    settings.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    settings.set(CURLOPT_BUFFERSIZE, transferBufferSize);
    settings.set(CURLOPT_TCP_KEEPALIVE, 1L);
    // Any method when the request can carry credentials. Without them no
    // method is ever used, but NTLM among the wanted ones makes curl look at
    // every connection to the host for one that already authenticated, and
    // check each idle one with a system call, before every request.
    const bool netrc = netrcMayApply(options);
    const bool credentials = (target && !target->user.empty())
        || (scheme != "sftp" && sameOriginFlag && !options.isEmpty("http-user")) || netrc;
    settings.set(CURLOPT_HTTPAUTH, static_cast<long>(credentials ? CURLAUTH_ANY : CURLAUTH_BASIC));
    settings.set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.getInt("connect-timeout")));
    settings.set(CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<int64_t>(options.getInt("lowest-speed-limit"), 1)));
    settings.set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.getInt("timeout")));
    settings.set(CURLOPT_FORBID_REUSE, options.getBool("enable-http-keep-alive") ? 0L : 1L);
    settings.set(CURLOPT_FILETIME, 1L);
    settings.set(CURLOPT_USERAGENT, options.get("user-agent"));

    std::string referer = options.get("referer");
    if (referer == "*") {
        referer = refererFromOrigin(originUrl);
    }
    if (!referer.empty()) {
        settings.set(CURLOPT_REFERER, referer);
    }

    // Credentials written as headers are for the origin only.
    for (const std::string& line : split(options.get("header"), '\n')) {
        if (!sameOriginFlag &&
            (istartsWith(line, "authorization:") || istartsWith(line, "cookie:"))) {
            continue;
        }
        addHeader(line);
    }
    if (options.getBool("http-no-cache")) {
        addHeader("Cache-Control: no-cache");
        addHeader("Pragma: no-cache");
    }

    bool verify = options.getBool("check-certificate");
    settings.set(CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    settings.set(CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    settings.set(CURLOPT_PROXY_SSL_VERIFYPEER, verify ? 1L : 0L);
    settings.set(CURLOPT_PROXY_SSL_VERIFYHOST, verify ? 2L : 0L);
    settings.set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    settings.set(CURLOPT_PROXY_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    std::string minTls = options.get("min-tls-version");
    long tlsVersion = minTls == "TLSv1.3"   ? CURL_SSLVERSION_TLSv1_3
                      : minTls == "TLSv1.2" ? CURL_SSLVERSION_TLSv1_2
                                            : CURL_SSLVERSION_TLSv1_1;
    settings.set(CURLOPT_SSLVERSION, tlsVersion);
    if (!options.isEmpty("ca-certificate")) {
        settings.set(CURLOPT_CAINFO, options.get("ca-certificate"));
    }
    if (!options.isEmpty("certificate")) {
        settings.set(CURLOPT_SSLCERT, options.get("certificate"));
    }
    if (!options.isEmpty("private-key")) {
        settings.set(CURLOPT_SSLKEY, options.get("private-key"));
    }
    if (!options.isEmpty("interface")) {
        settings.set(CURLOPT_INTERFACE, options.get("interface"));
    }
    if (options.getBool("disable-ipv6")) {
        settings.set(CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    }
    if (!options.isEmpty("dns-over-https")) {
        settings.set(CURLOPT_DOH_URL, options.get("dns-over-https"));
    }

    if (scheme == "sftp") {
        if (!options.isEmpty("sftp-user")) {
            settings.set(CURLOPT_USERNAME, options.get("sftp-user"));
            settings.set(CURLOPT_PASSWORD, options.get("sftp-passwd"));
        }
        if (!options.isEmpty("private-key")) {
            settings.set(CURLOPT_SSH_PRIVATE_KEYFILE, options.get("private-key"));
        }
        // The server's host key is always checked, before any credential
        // goes out: against the pinned digest when given, else against the
        // known hosts.
        if (!options.isEmpty("ssh-host-key-sha256")) {
            settings.set(CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, options.get("ssh-host-key-sha256"));
        } else if (checks != nullptr) {
            checkSftpHostKeys(easy, options, *checks);
        } else {
            // Without a callback curl refuses every key its file does not list.
            settings.set(CURLOPT_SSH_KNOWNHOSTS, ownKnownHostsFile(options));
        }
    } else if (sameOriginFlag && !options.isEmpty("http-user")) {
        settings.set(CURLOPT_USERNAME, options.get("http-user"));
        settings.set(CURLOPT_PASSWORD, options.get("http-passwd"));
    }
    // Without the file curl would still try to open it for every request.
    if (netrc) {
        settings.set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
        if (!options.isEmpty("netrc-path")) {
            settings.set(CURLOPT_NETRC_FILE, options.get("netrc-path"));
        }
    }

    std::string proxyOption = scheme == "http" ? "http-proxy" : scheme == "https" ? "https-proxy" : "all-proxy";
    if (options.isEmpty(proxyOption)) {
        proxyOption = "all-proxy";
    }
    if (!options.isEmpty(proxyOption)) {
        settings.set(CURLOPT_PROXY, options.get(proxyOption));
        if (!options.isEmpty(proxyOption + "-user")) {
            settings.set(CURLOPT_PROXYUSERNAME, options.get(proxyOption + "-user"));
            settings.set(CURLOPT_PROXYPASSWORD, options.get(proxyOption + "-passwd"));
        }
    }
    // Also without a proxy option: curl then takes its proxy from the
    // environment (http_proxy and the others), which no-proxy must bypass as
    // it bypasses an option's proxy. The value replaces the environment's
    // no_proxy, as curl's own --noproxy does.
    if (!options.isEmpty("no-proxy") && target) {
        settings.set(CURLOPT_NOPROXY, noProxyFor(options.get("no-proxy"), host));
    }

    applyCookies(settings, easy, cookieImportKey, options);
}

}  // namespace tulvo::fetch
