// The content-addressed cache of a media task and the fetch every caller of
// the transport uses: captured manifests, verified cache hits, retries,
// publication of finished files and prefetching of the playlist's next
// segments into the partial files their later fetches publish.
#include "media/media_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <openssl/evp.h>

#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "core/uri.h"
#include "fetch/transfer_errors.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/media_paths.h"
#include "media/sha256_text.h"
#include "media/transport_impl.h"

namespace tulvo::media {

namespace {

constexpr size_t kHashPiece = 65536;
// Hexadecimal length of a SHA-256. Cache keys and content digests are both this long, so it also
// measures the digest part of a name.
constexpr size_t kKeyLength = 64;
constexpr size_t kFinishedNameLength = 129;  // key, "-", content digest

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

bool isRegularFile(const std::string& path)
{
    std::error_code ec;
    return std::filesystem::is_regular_file(longPath(path), ec);
}

std::string fileNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The digest a finished cache file's name promises: the 64 characters after the key and its hyphen.
std::string promisedDigest(const std::string& path)
{
    const std::string name = fileNameOf(path);
    // Longer names pass: whatever follows the 129th character, as in the name of a decrypted copy,
    // is ignored here.
    if (name.size() < kFinishedNameLength || name[kKeyLength] != '-')
        return {};
    return name.substr(kKeyLength + 1, kKeyLength);
}

// Adds bytes [from, to) of the open file to the digest, read in 64 KiB pieces.
void hashRange(int fd, EVP_MD_CTX* context, int64_t from, int64_t to)
{
    std::vector<char> piece(kHashPiece);
    // An empty or reversed range adds nothing, which finishOutputDigest relies on for files
    // shorter than the head. pread leaves the descriptor's own position alone.
    while (from < to) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kHashPiece, to - from));
        const ssize_t got = ::pread(fd, piece.data(), want, from);
        // A short read is fine, since the loop advances by what arrived; 0 means the file ended
        // before `to`, and a digest of less than was asked for must not pass.
        if (got <= 0)
            throw std::runtime_error("Cannot read media output");
        if (EVP_DigestUpdate(context, piece.data(), static_cast<size_t>(got)) != 1)
            throw std::runtime_error("Cannot hash media output");
        from += got;
    }
}

// Ends the digest: the context takes no more bytes afterwards unless it is initialised again.
std::string finish(EVP_MD_CTX* context)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1)
        throw std::runtime_error("Cannot hash media output");
    return toHex(digest, length);
}

}  // namespace

std::string sha256Hex(std::string_view bytes)
{
    return sha256Text(bytes);
}

std::string fileSha256Hex(const std::string& path)
{
    std::ifstream in(longPath(path), std::ios::binary);
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!in || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Cannot verify media cache content");
    std::vector<char> piece(kHashPiece);
    // The last read usually fills only part of the piece and sets the end and fail states
    // together, so the count is hashed before the state is tested again.
    while (in) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && EVP_DigestUpdate(context.get(), piece.data(), static_cast<size_t>(got)) != 1)
            throw std::runtime_error("Cannot hash media cache content");
    }
    // The loop also stops on a read error. Only the end-of-file state proves that the whole file
    // went into the digest and not just a beginning of it.
    if (!in.eof())
        throw std::runtime_error("Cannot read media cache content");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        throw std::runtime_error("Cannot finish media cache verification");
    return toHex(digest, length);
}

std::optional<FileIdentity> fileIdentity(const std::string& path)
{
    struct stat file {};
    if (::stat(longPath(path).c_str(), &file) != 0)
        return std::nullopt;
    // Seconds and nanoseconds are joined into one number: 2 s and 5 ns become 2000000005.
    return FileIdentity{static_cast<uint64_t>(file.st_dev), static_cast<uint64_t>(file.st_ino),
                        static_cast<int64_t>(file.st_size),
                        static_cast<int64_t>(file.st_mtim.tv_sec) * 1000000000 + file.st_mtim.tv_nsec};
}

// Uses up `tail`. For a 3 MiB file hashed up to 2 MiB it adds the third MiB and then the first
// one. For a file of 1000 bytes with hashedEnd at 1048576 the first range is empty and the second
// adds bytes 0 to 999.
std::string finishOutputDigest(int fd, int64_t size, int64_t hashedEnd, EVP_MD_CTX* tail)
{
    hashRange(fd, tail, hashedEnd, size);
    hashRange(fd, tail, 0, std::min(size, kOutputHeadBytes));
    return finish(tail);
}

std::string outputDigest(const std::string& path)
{
    const int fd = ::open(longPath(path).c_str(), O_RDONLY | O_CLOEXEC);
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    try {
        struct stat file {};
        // A failed open is tested here, inside the try, so that all failures leave through the one
        // handler that closes the descriptor.
        if (fd < 0 || ::fstat(fd, &file) != 0 || !context ||
            EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("Cannot read media output");
        // A fresh context with hashedEnd at the end of the head says that nothing is hashed yet,
        // so everything behind the head is read first.
        std::string digest = finishOutputDigest(fd, file.st_size, kOutputHeadBytes, context.get());
        ::close(fd);
        return digest;
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        throw;
    }
}

std::string cacheKey(std::string_view url, int64_t first, int64_t last)
{
    // The line feeds keep the numbers apart: without them the ranges 1 to 23 and 12 to 3 would
    // give the same text. An open-ended range enters as its negative last, so a whole resource has
    // a key of its own.
    std::string identity(url);
    identity += '\n';
    identity += std::to_string(first);
    identity += '\n';
    identity += std::to_string(last);
    return sha256Hex(identity);
}

// Indexes a finished file under its key. The name is cut after the content digest, so the path of
// a decrypted copy registers the fetched file it was made from; names without the
// key-hyphen-digest shape are ignored.
void Transport::registerCacheFile(const std::string& path)
{
    if (path.empty())
        return;
    const std::string name = fileNameOf(path);
    if (name.size() < kFinishedNameLength || name[kKeyLength] != '-')
        return;
    const size_t slash = path.find_last_of('/');
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    impl_->cacheIndex.put(name.substr(0, kKeyLength), directory + name.substr(0, kFinishedNameLength));
}

// The function receives a cache path up to and including the hyphen after the key, and returns a
// recorded path that begins with it. findCached asks it only when the index has no entry; an empty
// function turns that step off.
void Transport::setRecordedFiles(std::function<std::optional<std::string>(const std::string& prefix)> find)
{
    impl_->recordedFiles = std::move(find);
}

std::optional<std::string> Transport::knownDigest(const std::string& path) const
{
    const Impl::KnownDigest* known = impl_->knownDigests.find(path);
    // A file that has gone yields no identity, which never equals the stored one, so a missing
    // file and a changed file are both unknown.
    if (known == nullptr || fileIdentity(path) != known->identity)
        return std::nullopt;
    return known->digest;
}

void Transport::rememberDigest(const std::string& path, std::string digest, std::optional<FileIdentity> identity)
{
    // Without an identity knownDigest could not tell later whether the file changed, so an older
    // entry is dropped instead of being left to answer for it.
    if (identity)
        impl_->knownDigests.put(path, {std::move(digest), *identity});
    else
        impl_->knownDigests.erase(path);
}

// Forgets what was learned about files and playlists, and the prefetches, both pending and kept.
// The captured manifests and the record of which were served stay as they are.
void Transport::resetIndex()
{
    impl_->cacheIndex.clear();
    impl_->knownDigests.clear();
    impl_->prefetches.clear();
    impl_->keptPrefetches.clear();
    impl_->playlists.clear();
}

// Names a candidate without opening it: the index answers first, then the recorded files. The
// caller must still verify the content, as reuseCached does.
std::optional<std::string> Transport::findCached(const std::string& key) const
{
    const Impl& t = *impl_;
    if (const std::string* indexed = t.cacheIndex.find(key))
        return *indexed;
    if (!t.recordedFiles)
        return std::nullopt;
    const std::optional<std::string> recorded = t.recordedFiles(t.pathInCache(key) + "-");
    if (!recorded)
        return std::nullopt;
    // A decrypted copy is recorded; the fetched file is the name it begins with.
    const size_t slash = recorded->find_last_of('/');
    const std::string name = fileNameOf(*recorded);
    if (name.size() < kFinishedNameLength || name[kKeyLength] != '-')
        return std::nullopt;
    // A path without a slash works too: npos + 1 wraps to 0, so the directory part is empty.
    return recorded->substr(0, slash + 1) + name.substr(0, kFinishedNameLength);
}

// Tries the captured manifest, then the verified cache, then the network, where a prefetch of the
// same key goes before a new transfer. Only HttpError leads to another attempt; other exceptions
// leave at once.
Resource Transport::fetch(const std::string& url, int64_t first, int64_t last, bool cacheable, FetchKind kind)
{
    Impl& t = *impl_;
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        throw std::runtime_error("Media manifests may reference HTTP(S) resources only");
    // A negative last means up to the end, so the order of the two is checked only when last is
    // given.
    if (first < 0 || (last >= 0 && last < first))
        throw std::runtime_error("Invalid media byte range");
    if (std::optional<Resource> captured = serveCaptured(url, first, last, cacheable))
        return std::move(*captured);
    const std::string key = cacheKey(url, first, last);
    // A caller that needs the current content passes cacheable as false, which skips the lookup
    // here and the prefetching after the transfer.
    if (cacheable) {
        if (std::optional<Resource> cached = reuseCached(key, url))
            return std::move(*cached);
    }

    const std::string base = t.pathInCache(key);
    const std::string partialPath = base + ".partial";
    const int64_t maxTries = t.options.getInt("max-tries");
    const auto firstTry = std::chrono::steady_clock::now();
    // Has no bound of its own: it ends by the return or by a throw below.
    for (int64_t attempt = 1;; ++attempt) {
        // Checked before each attempt, so a stop that arrives during the wait for a retry ends
        // here and starts no new transfer.
        if (t.control->stop.load())
            throw std::runtime_error("Media transfer interrupted");
        // This transfer counts as one beside the prefetches; it is taken off again on success.
        t.control->connections.exchange(static_cast<int32_t>(t.prefetches.size() + 1));
        try {
            std::optional<Resource> taken = takePrefetched(key, url, first, last, partialPath);
            Resource resource = taken ? std::move(*taken) : download(url, first, last, partialPath, kind);
            if (resource.path == partialPath)  // not a prefetch published already
                keepFetched(resource, base, partialPath);
            if (cacheable)
                prefetch(url, first, last);
            t.control->connections.exchange(static_cast<int32_t>(t.prefetches.size()));
            return resource;
        } catch (const HttpError& error) {
            // A first failure that cannot be retried goes out unchanged. After a retry, the error
            // below also tells the number of attempts and the time spent.
            if (t.control->stop.load() || (!error.retryable && attempt == 1))
                throw;
            // With max-tries 5 the fifth failure is final; with 0 retryable errors are tried
            // without limit.
            if (!error.retryable || (maxTries >= 1 && attempt >= maxTries)) {
                const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - firstTry;
                throw HttpError(error, fetch::afterTries(error.what(), attempt, spent.count()));
            }
            // The longest wait wins: a server asking for 30 s beats a retry-wait of 5, and with
            // both at 0 the wait is still 1 s, so that failures do not follow each other without
            // pause.
            const int64_t wait = std::max({error.retryAfter, t.options.getInt("retry-wait"), int64_t{1}});
            log::debug("media: retrying {} in {} s: {}", redactUri(url), wait, error.what());
            std::unique_lock lock(t.control->mutex);
            waitForRetry(lock, wait);
        }
    }
}

std::optional<Resource> Transport::serveCaptured(const std::string& url, int64_t first, int64_t last,
                                                 bool cacheable)
{
    Impl& t = *impl_;
    auto captured = t.inputPlan.manifests.find(url);
    // A cacheable request gets the captured text each time. Another gets it only once, so that
    // reading the same playlist again goes to the network and can see new content.
    if (captured == t.inputPlan.manifests.end() || (!cacheable && t.servedManifests.contains(url)))
        return std::nullopt;
    if (first != 0 || last != -1)
        throw std::runtime_error("A captured manifest cannot be byte-ranged");
    const std::string& text = captured->second;
    // The name is a bare hash of 64 characters, too short for the finished-file shape, so
    // registerCacheFile would ignore it.
    const std::string path = t.pathInCache(sha256Hex(url + text));
    FILE* file = openPrivateFile(path);
    const bool written = file != nullptr && std::fwrite(text.data(), 1, text.size(), file) == text.size();
    // Closed even after a short write, so the handle is not lost. fclose flushes the buffer, so
    // its result decides as well whether the text was stored.
    const bool closed = file != nullptr && std::fclose(file) == 0;
    if (!written || !closed)
        throw std::runtime_error("Cannot store captured manifest");
    // Marked only after the file is complete: a failed store leaves the manifest unserved.
    t.servedManifests.insert(url);
    Resource resource;
    resource.path = path;
    resource.url = url;
    resource.bytes = static_cast<int64_t>(text.size());
    return resource;
}

std::optional<Resource> Transport::reuseCached(const std::string& key, const std::string& url)
{
    const std::optional<std::string> indexed = findCached(key);
    if (!indexed)
        return std::nullopt;
    const std::optional<FileIdentity> identity = fileIdentity(*indexed);
    const std::string promised = promisedDigest(*indexed);
    // The cheap tests come before hashing the whole file. A damaged file counts as not cached, and
    // the resource is fetched again.
    if (!identity || !isRegularFile(*indexed) || fileSha256Hex(*indexed) != promised)
        return std::nullopt;
    rememberDigest(*indexed, promised, identity);
    Resource resource;
    resource.path = *indexed;
    resource.url = url;
    resource.bytes = identity->size;
    return resource;
}

void Transport::keepFetched(Resource& resource, const std::string& base, const std::string& partialPath)
{
    // The transfer hashed the bytes it wrote; a resource from elsewhere is read back.
    const std::string digest = resource.digest.empty() ? fileSha256Hex(partialPath) : resource.digest;
    // The content digest completes the name, and promisedDigest reads it back from there when the
    // file is reused.
    const std::string finalPath = base + "-" + digest;
    // A file of that name holds these bytes already, or a damaged copy of
    // them: the new one replaces it either way.
    std::filesystem::rename(longPath(partialPath), longPath(finalPath));
    rememberDigest(finalPath, digest, fileIdentity(finalPath));
    resource.path = finalPath;
}

std::optional<Resource> Transport::takePrefetched(const std::string& key, const std::string& url, int64_t first,
                                                  int64_t last, const std::string& partialPath)
{
    Impl& t = *impl_;
    // A kept prefetch is a finished Resource and is handed out once. Its path may already be the
    // published one, which is why fetch compares paths before publishing.
    if (auto kept = t.keptPrefetches.find(key); kept != t.keptPrefetches.end()) {
        Resource resource = std::move(kept->second);
        t.keptPrefetches.erase(kept);
        return resource;
    }
    auto entry = t.prefetches.find(key);
    if (entry == t.prefetches.end())
        return std::nullopt;
    // Taken out of the map before it runs, so a prefetch that fails cannot be picked up a second
    // time.
    std::unique_ptr<Request> request = std::move(entry->second);
    t.prefetches.erase(entry);
    try {
        request->perform();
        const long status = request->status();
        if (status >= 300 && status <= 399)
            return std::nullopt;  // the caller downloads again and follows the redirect
        return readResponse(*request, url, first, last, partialPath);
    } catch (const std::exception& error) {
        // A failed prefetch is not an error of the fetch: the empty result makes the caller
        // download within the same attempt.
        log::debug("media: prefetch of {} discarded: {}", redactUri(url), error.what());
        return std::nullopt;
    }
}

}  // namespace tulvo::media
