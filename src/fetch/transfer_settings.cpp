#include "fetch/transfer_settings.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <vector>

#include <fnmatch.h>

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

namespace {

// One request as its settings see it.
struct Request {
    Settings settings;
    CURL* easy;
    CURLSH* share;
    std::string& cookieImportKey;
    const Options& options;
    const std::string& url;
    const std::string& originUrl;
    const std::function<void(const std::string&)>& addHeader;
    const UriParts* target;  // url parsed; null when it does not parse
    RequestChecks* checks;
    std::string scheme;
    std::string host;
    bool sameOrigin = false;
    bool netrc = false;  // curl may find a login in a netrc file
};

void setUrl(Request& r)
{
    r.settings.set(CURLOPT_URL, r.url);
}

void setShare(Request& r)
{
    r.settings.set(CURLOPT_SHARE, r.share);
}

void setAuthMethods(Request& r)
{
    // Any method when the request can carry credentials. Without them no
    // method is ever used, but NTLM among the wanted ones makes curl look at
    // every connection to the host for one that already authenticated, and
    // check each idle one with a system call, before every request.
    const bool credentials = (r.target && !r.target->user.empty())
        || (r.scheme != "sftp" && r.sameOrigin && !r.options.isEmpty("http-user")) || r.netrc;
    r.settings.set(CURLOPT_HTTPAUTH, static_cast<long>(credentials ? CURLAUTH_ANY : CURLAUTH_BASIC));
}

void setReferer(Request& r)
{
    std::string referer = r.options.get("referer");
    if (referer == "*")
        referer = refererFromOrigin(r.originUrl);
    if (!referer.empty())
        r.settings.set(CURLOPT_REFERER, referer);
}

void addHeaders(Request& r)
{
    // Credentials written as headers are for the origin only.
    for (const std::string& line : split(r.options.get("header"), '\n')) {
        if (!r.sameOrigin && (istartsWith(line, "authorization:") || istartsWith(line, "cookie:")))
            continue;
        r.addHeader(line);
    }
    if (r.options.getBool("http-no-cache")) {
        r.addHeader("Cache-Control: no-cache");
        r.addHeader("Pragma: no-cache");
    }
}

struct TlsVersion {
    std::string_view name;
    long version;
};

// min-tls-version; any other text gives TLS 1.1.
constexpr TlsVersion tlsVersions[] = {
    {"TLSv1.3", CURL_SSLVERSION_TLSv1_3},
    {"TLSv1.2", CURL_SSLVERSION_TLSv1_2},
};

void setTlsVersion(Request& r)
{
    const std::string minTls = r.options.get("min-tls-version");
    long version = CURL_SSLVERSION_TLSv1_1;
    for (const TlsVersion& row : tlsVersions)
        if (minTls == row.name)
            version = row.version;
    r.settings.set(CURLOPT_SSLVERSION, version);
}

void setLogin(Request& r)
{
    if (r.scheme != "sftp") {
        if (r.sameOrigin && !r.options.isEmpty("http-user")) {
            r.settings.set(CURLOPT_USERNAME, r.options.get("http-user"));
            r.settings.set(CURLOPT_PASSWORD, r.options.get("http-passwd"));
        }
        return;
    }
    if (!r.options.isEmpty("sftp-user")) {
        r.settings.set(CURLOPT_USERNAME, r.options.get("sftp-user"));
        r.settings.set(CURLOPT_PASSWORD, r.options.get("sftp-passwd"));
    }
    if (!r.options.isEmpty("private-key"))
        r.settings.set(CURLOPT_SSH_PRIVATE_KEYFILE, r.options.get("private-key"));
    // The server's host key is always checked, before any credential goes
    // out: against the pinned digest when given, else against the known hosts.
    if (!r.options.isEmpty("ssh-host-key-sha256"))
        r.settings.set(CURLOPT_SSH_HOST_PUBLIC_KEY_SHA256, r.options.get("ssh-host-key-sha256"));
    else if (r.checks != nullptr)
        checkSftpHostKeys(r.easy, r.options, *r.checks);
    else  // without a callback curl refuses every key its file does not list
        r.settings.set(CURLOPT_SSH_KNOWNHOSTS, ownKnownHostsFile(r.options));
}

void setNetrc(Request& r)
{
    // Without the file curl would still try to open it for every request.
    if (!r.netrc)
        return;
    r.settings.set(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_OPTIONAL));
    if (!r.options.isEmpty("netrc-path"))
        r.settings.set(CURLOPT_NETRC_FILE, r.options.get("netrc-path"));
}

struct ProxyOption {
    std::string_view scheme;
    std::string_view option;
};

// The proxy option of a scheme; "all-proxy" for any other, or when it is empty.
constexpr ProxyOption proxyOptions[] = {
    {"http", "http-proxy"},
    {"https", "https-proxy"},
};

void setProxy(Request& r)
{
    std::string option = "all-proxy";
    for (const ProxyOption& row : proxyOptions)
        if (r.scheme == row.scheme && !r.options.isEmpty(std::string(row.option)))
            option = row.option;
    if (!r.options.isEmpty(option)) {
        r.settings.set(CURLOPT_PROXY, r.options.get(option));
        if (!r.options.isEmpty(option + "-user")) {
            r.settings.set(CURLOPT_PROXYUSERNAME, r.options.get(option + "-user"));
            r.settings.set(CURLOPT_PROXYPASSWORD, r.options.get(option + "-passwd"));
        }
    }
    // Also without a proxy option: curl then takes its proxy from the
    // environment (http_proxy and the others), which no-proxy must bypass as
    // it bypasses an option's proxy. The value replaces the environment's
    // no_proxy, as curl's own --noproxy does.
    if (!r.options.isEmpty("no-proxy") && r.target)
        r.settings.set(CURLOPT_NOPROXY, noProxyFor(r.options.get("no-proxy"), r.host));
}

void setCookies(Request& r)
{
    applyCookies(r.settings, r.easy, r.cookieImportKey, r.options);
}

// Where a setting's value comes from.
enum class From {
    Fixed,      // the row's value
    FixedText,  // the row's text
    Number,     // the option's integer, at least the row's value
    Flag,       // the row's value when the option is true, else the other
    FlagOnly,   // the row's value when the option is true, else nothing
    Text,       // the option's text, even when empty
    TextIfSet,  // the option's text when it is not empty
    Step,       // a step of its own
};

struct SettingRow {
    CURLoption curl;
    From from;
    std::string_view text;  // the option's name, or the fixed text
    long value = 0;
    long otherwise = 0;
    void (*step)(Request&) = nullptr;
};

constexpr long anyNumber = std::numeric_limits<long>::min();

// Every setting in the order it is applied.
constexpr SettingRow settingRows[] = {
    {CURLOPT_URL, From::Step, {}, 0, 0, setUrl},
    {CURLOPT_SHARE, From::Step, {}, 0, 0, setShare},
    {CURLOPT_PROTOCOLS_STR, From::FixedText, "http,https,sftp"},
    // A redirect may not switch to sftp: the SSH credentials would go to a
    // host the user never named.
    {CURLOPT_REDIR_PROTOCOLS_STR, From::FixedText, "http,https"},
    {CURLOPT_FOLLOWLOCATION, From::Fixed, {}, 1},
    {CURLOPT_MAXREDIRS, From::Fixed, {}, 20},
    {CURLOPT_FAILONERROR, From::Fixed, {}, 1},
    {CURLOPT_SUPPRESS_CONNECT_HEADERS, From::Fixed, {}, 1},
    {CURLOPT_BUFFERSIZE, From::Fixed, {}, transferBufferSize},
    {CURLOPT_TCP_KEEPALIVE, From::Fixed, {}, 1},
    {CURLOPT_HTTPAUTH, From::Step, {}, 0, 0, setAuthMethods},
    {CURLOPT_CONNECTTIMEOUT, From::Number, "connect-timeout", anyNumber},
    {CURLOPT_LOW_SPEED_LIMIT, From::Number, "lowest-speed-limit", 1},
    {CURLOPT_LOW_SPEED_TIME, From::Number, "timeout", anyNumber},
    {CURLOPT_FORBID_REUSE, From::Flag, "enable-http-keep-alive", 0, 1},
    {CURLOPT_FILETIME, From::Fixed, {}, 1},
    {CURLOPT_USERAGENT, From::Text, "user-agent"},
    {CURLOPT_REFERER, From::Step, {}, 0, 0, setReferer},
    {CURLOPT_HTTPHEADER, From::Step, {}, 0, 0, addHeaders},
    {CURLOPT_SSL_VERIFYPEER, From::Flag, "check-certificate", 1, 0},
    {CURLOPT_SSL_VERIFYHOST, From::Flag, "check-certificate", 2, 0},
    {CURLOPT_PROXY_SSL_VERIFYPEER, From::Flag, "check-certificate", 1, 0},
    {CURLOPT_PROXY_SSL_VERIFYHOST, From::Flag, "check-certificate", 2, 0},
    {CURLOPT_SSL_OPTIONS, From::Fixed, {}, CURLSSLOPT_REVOKE_BEST_EFFORT},
    {CURLOPT_PROXY_SSL_OPTIONS, From::Fixed, {}, CURLSSLOPT_REVOKE_BEST_EFFORT},
    {CURLOPT_SSLVERSION, From::Step, {}, 0, 0, setTlsVersion},
    {CURLOPT_CAINFO, From::TextIfSet, "ca-certificate"},
    {CURLOPT_SSLCERT, From::TextIfSet, "certificate"},
    {CURLOPT_SSLKEY, From::TextIfSet, "private-key"},
    {CURLOPT_INTERFACE, From::TextIfSet, "interface"},
    {CURLOPT_IPRESOLVE, From::FlagOnly, "disable-ipv6", CURL_IPRESOLVE_V4},
    {CURLOPT_DOH_URL, From::TextIfSet, "dns-over-https"},
    {CURLOPT_USERNAME, From::Step, {}, 0, 0, setLogin},
    {CURLOPT_NETRC, From::Step, {}, 0, 0, setNetrc},
    {CURLOPT_PROXY, From::Step, {}, 0, 0, setProxy},
    {CURLOPT_COOKIEFILE, From::Step, {}, 0, 0, setCookies},
};

void applyRow(Request& r, const SettingRow& row)
{
    const Options& options = r.options;
    // Most names pass the short-string limit: a copy would allocate.
    const std::string_view option = row.text;
    switch (row.from) {
    case From::Fixed:
        r.settings.set(row.curl, row.value);
        return;
    case From::FixedText:
        r.settings.set(row.curl, std::string(option));
        return;
    case From::Number:
        r.settings.set(row.curl, std::max(static_cast<long>(options.getInt(option)), row.value));
        return;
    case From::Flag:
        r.settings.set(row.curl, options.getBool(option) ? row.value : row.otherwise);
        return;
    case From::FlagOnly:
        if (options.getBool(option))
            r.settings.set(row.curl, row.value);
        return;
    case From::Text:
        r.settings.set(row.curl, options.get(option));
        return;
    case From::TextIfSet:
        if (!options.isEmpty(option))
            r.settings.set(row.curl, options.get(option));
        return;
    case From::Step:
        row.step(r);
        return;
    }
}

}  // namespace

void configureHandle(void* handle, void* share, std::string& cookieImportKey, const Options& options,
                     const std::string& url, const std::string& originUrl,
                     const std::function<void(const std::string&)>& addHeader, const UriParts* parsedUrl,
                     RequestChecks* checks)
{
    auto* easy = static_cast<CURL*>(handle);
    std::optional<UriParts> parsed;
    if (parsedUrl == nullptr && (parsed = parseUri(url)))
        parsedUrl = &*parsed;
    Request request{Settings(easy), easy, static_cast<CURLSH*>(share), cookieImportKey, options, url, originUrl,
                    addHeader, parsedUrl, checks};
    request.scheme = parsedUrl ? parsedUrl->scheme : std::string();
    request.host = parsedUrl ? parsedUrl->host : std::string();
    // A URL is its own origin whenever it parses.
    request.sameOrigin = url == originUrl ? parsedUrl != nullptr : sameOrigin(url, originUrl);
    request.netrc = netrcMayApply(options);
    for (const SettingRow& row : settingRows)
        applyRow(request, row);
}

}  // namespace tulvo::fetch
