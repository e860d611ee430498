// curl reads one known-hosts file (the user's when there is one, libssh2
// matching its hashed and wildcard names) and asks our key callback for its
// verdict; the callback then consults our own file, which only we write, in
// ssh's plain "name type key" form.
#include "fetch/sftp_host_keys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include <curl/curl.h>
#include <openssl/evp.h>

#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/read_bounded.h"
#include "engine/state_store.h"
#include "fetch/transfer_settings.h"

namespace tulvo::fetch {

namespace {

// Far beyond any real list of hosts; a larger file is not ours to trust.
constexpr int64_t kKnownHostsLimit = 4 * 1024 * 1024;

std::string base64(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(written > 0 ? static_cast<size_t>(written) : 0);
    return out;
}

// "SHA256:" and the unpadded base64 digest of the key, as ssh-keygen -l shows it.
std::string fingerprint(std::string_view key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return "SHA256:?";
    std::string text = base64(std::string_view(reinterpret_cast<const char*>(digest), length));
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

// The key's wire form: curl gives the server's raw, a listed one in base64.
std::string keyBytes(const curl_khkey& key)
{
    if (key.len > 0)
        return std::string(key.key, key.len);
    return base64Decode(key.key != nullptr ? key.key : "").value_or(std::string());
}

// The algorithm name the key's wire form opens with ("ssh-ed25519").
std::string keyType(std::string_view key)
{
    if (key.size() < 4)
        return {};
    const uint32_t length = (uint32_t{static_cast<unsigned char>(key[0])} << 24)
                            | (uint32_t{static_cast<unsigned char>(key[1])} << 16)
                            | (uint32_t{static_cast<unsigned char>(key[2])} << 8) | static_cast<unsigned char>(key[3]);
    if (length == 0 || length > 64 || key.size() < 4 + length)
        return {};
    return std::string(key.substr(4, length));
}

// The host as known-hosts files name it: "host" on port 22, else "[host]:port".
std::string knownHostsName(CURL* easy)
{
    char* url = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    const std::optional<UriParts> parts = parseUri(url != nullptr ? url : "");
    if (!parts)
        return {};
    std::string host = toLower(parts->host);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return parts->port == "22" ? host : "[" + host + "]:" + parts->port;
}

struct Listed {
    bool found = false;      // the name has an entry
    bool sameKey = false;    // one of its entries holds the key
    std::string knownPrint;  // fingerprint of its first entry
};

// Our file's entries for the name: "name[,name...] type base64" lines.
Listed lookUp(const std::string& text, const std::string& name, std::string_view key)
{
    Listed listed;
    for (const std::string& line : split(text, '\n')) {
        const std::vector<std::string> fields = split(line, ' ');
        if (fields.size() < 3 || fields[0].starts_with('#') || fields[0].starts_with('@'))
            continue;
        bool named = false;
        for (const std::string& entry : split(fields[0], ','))
            named = named || toLower(entry) == name;
        if (!named)
            continue;
        const std::string listedKey = base64Decode(fields[2]).value_or(std::string());
        if (!listed.found)
            listed.knownPrint = fingerprint(listedKey);
        listed.found = true;
        listed.sameKey = listed.sameKey || (fields[1] == keyType(key) && listedKey == key);
    }
    return listed;
}

// Appends the entry in one write, so connections of several downloads that
// met the host at once leave whole lines; a failure is only warned about
// (the connection goes on, as ssh's does when it cannot record a host).
void record(const std::string& file, const std::string& name, std::string_view key)
{
    makeDirectories(std::filesystem::path(pathFromUtf8(file)).parent_path(), 0700);
    const std::string line = name + " " + keyType(key) + " " + base64(key) + "\n";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0 && ::close(fd) != 0)
        written = false;
    if (!written)
        log::warn("SFTP: cannot record the host key of {} in {}", name, file);
}

int onHostKey(CURL* easy, const curl_khkey* known, const curl_khkey* found, curl_khmatch match, void* data)
{
    auto& checks = *static_cast<RequestChecks*>(data);
    if (match == CURLKHMATCH_OK)
        return CURLKHSTAT_FINE;
    const std::string key = found != nullptr ? keyBytes(*found) : std::string();
    const std::string name = knownHostsName(easy);
    if (key.empty() || name.empty()) {
        checks.refusal = "SFTP: the server's host key cannot be read";
        return CURLKHSTAT_REJECT;
    }
    auto refuse = [&](const std::string& knownPrint, const std::string& file) {
        checks.refusal = fmt::format("SFTP host key of {} changed: the server shows {}, {} lists {}; refused",
                                     name, fingerprint(key), file, knownPrint);
        return CURLKHSTAT_REJECT;
    };
    if (match == CURLKHMATCH_MISMATCH)
        return refuse(known != nullptr ? fingerprint(keyBytes(*known)) : std::string("another key"),
                      checks.listedKnownHosts);
    std::string text;
    const ReadResult read = readBounded(checks.ownKnownHosts, kKnownHostsLimit, text);
    if (read == ReadResult::TooLarge) {
        checks.refusal = "SFTP: " + checks.ownKnownHosts + " is too large to be a list of known hosts";
        return CURLKHSTAT_REJECT;
    }
    if (read != ReadResult::Ok)
        text.clear();
    const Listed listed = lookUp(text, name, key);
    if (listed.sameKey)
        return CURLKHSTAT_FINE;
    if (listed.found)
        return refuse(listed.knownPrint, checks.ownKnownHosts);
    log::warn("SFTP: {} is a new host; its key {} is now recorded in {}", name, fingerprint(key),
              checks.ownKnownHosts);
    record(checks.ownKnownHosts, name, key);
    return CURLKHSTAT_FINE;
}

template <typename Value>
void set(CURL* easy, CURLoption option, Value value)
{
    if (curl_easy_setopt(easy, option, value) != CURLE_OK)
        throwError(ErrorCode::Generic, "Unsupported transfer setting {}", static_cast<int>(option));
}

}  // namespace

std::string ownKnownHostsFile(const Options& options)
{
    return resolvePath(decideStateDir(options.get("state-dir")), "stream/known_hosts");
}

void checkSftpHostKeys(void* handle, const Options& options, RequestChecks& checks)
{
    auto* easy = static_cast<CURL*>(handle);
    checks.ownKnownHosts = ownKnownHostsFile(options);
    checks.listedKnownHosts = checks.ownKnownHosts;
    const std::string home = homeDirectory();
    if (!home.empty()) {
        const std::string user = resolvePath(home, ".ssh/known_hosts");
        std::error_code ec;
        if (std::filesystem::is_regular_file(pathFromUtf8(user), ec))
            checks.listedKnownHosts = user;
    }
    set(easy, CURLOPT_SSH_KNOWNHOSTS, checks.listedKnownHosts.c_str());
    set(easy, CURLOPT_SSH_KEYFUNCTION, &onHostKey);
    set(easy, CURLOPT_SSH_KEYDATA, static_cast<void*>(&checks));
}

}  // namespace tulvo::fetch
