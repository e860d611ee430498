// The one HTTP transport of a media download: every manifest, playlist, key
// and segment of the task goes through it on the worker thread. It owns a
// libcurl multi and share handle of its own, configures transfers with the
// task's options and request contexts, writes each body straight into a
// file of the task's cache, limits speed, follows redirects itself, refuses
// connections that would turn the task against the user's own machine, and
// keeps the content-addressed cache with its prefetches (media_cache.cpp).
// libcurl stays behind the Impl pointer.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tulvo {
class Options;
}

namespace tulvo::media {

namespace streaming {
struct HlsMediaPlaylist;
}

class BodyBudget;
class SegmentBody;
struct Control;
struct FileIdentity;
struct InputPlan;
struct RequestContext;
class Request;

// What a fetch delivered.
struct Resource {
    std::string path;         // the file holding the body
    std::string url;          // the URL that finally answered, after redirects
    std::string contentType;  // empty when there was none
    int64_t bytes = 0;
    int64_t firstByteTime = 0;  // ms since the Unix epoch; 0 when not from the network
    std::map<std::string, std::string> headers;  // as the server spelled them; the last of a repeated one
    std::string digest;  // SHA-256 of the body as the transfer wrote it; empty when not known
    // The body in memory, as the file holds it, when media bodies are kept
    // (keepBodies) and it fit; a cache hit never has one.
    std::shared_ptr<const SegmentBody> body;
};

// Manifests and playlists are held to 16 MiB whatever the task's state, so
// a live playlist cannot grow without bound; media bodies only while probing.
enum class FetchKind { Media, Manifest };

class Transport {
public:
    // Parses the request contexts and the input plan of `options` (their
    // failures propagate), makes `cacheDir` (private to the user) and the
    // curl handles. `options` must outlive the transport.
    Transport(const Options& options, std::string sourceUrl, std::string cacheDir, std::shared_ptr<Control> control);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Bytes `first` to `last` (`last` negative: to the end) of `url` as a file
    // in the cache: a captured manifest of the input plan, a verified cache
    // hit (when `cacheable`), or a transfer with retries whose file is
    // published under its content address. `cacheable` also starts
    // prefetching the playlist's next segments. Throws HttpError, Failure or
    // std::runtime_error.
    Resource fetch(const std::string& url, int64_t first, int64_t last, bool cacheable,
                   FetchKind kind = FetchKind::Media);

    // From now on the bodies of media fetches are kept in memory as they are
    // written, within `budget` (Resource::body).
    void keepBodies(std::shared_ptr<BodyBudget> budget);

    // Records a finished cache file (the key, "-", the digest, and anything
    // after) under its key; other names are ignored.
    void registerCacheFile(const std::string& path);
    // Forgets the cache index, every prefetch and the playlist index.
    void resetIndex();
    // Publishes the prefetches that ended (whole and not a page) under
    // their content address, where a stop or crash keeps them, and returns
    // their paths for the record; their later fetches take them as they
    // would the transfers (prefetch_keeping.cpp).
    std::vector<std::string> keepFinishedPrefetches();
    // Called between passes of every transfer's loop, while the run waits
    // for a body; empty: nothing.
    void setBetweenPasses(std::function<void()> call);
    // Where a fetch finds the files recorded in the store (by name prefix)
    // that its own index no longer holds.
    void setRecordedFiles(std::function<std::optional<std::string>(const std::string& prefix)> find);
    // The content digest this run computed of a file (a cache file that
    // fetch published or verified, or one the journal hashed) while the
    // file is still the one it was then (fileIdentity); none otherwise.
    // Lets the journal and the final assembly skip reading a file once
    // more for a digest the run already has.
    std::optional<std::string> knownDigest(const std::string& path) const;
    // Records a digest of `path` with the file's identity as it was before
    // the file was read for it (none: forgets the path).
    void rememberDigest(const std::string& path, std::string digest, std::optional<FileIdentity> identity);

    // An HLS media playlist as the client read it: replaces what was known
    // of `playlistUrl`, and its segments are the order prefetching follows
    // after a fetch of one of them. Held as the client holds it, so a
    // playlist is parsed and kept once.
    void recordPlaylist(const std::string& playlistUrl, std::shared_ptr<const streaming::HlsMediaPlaylist> playlist);

    // Readable media for the segment at `path`: `path` itself when nothing
    // needs decrypting, else its decrypted ".clear" copy. `keyUri` is the
    // playlist's key URI (empty: none named), `iv` the segment's IV. With
    // keys in the input plan each is tried until FFmpeg recognises the
    // result; otherwise the key is fetched (kept in the cache when
    // `persistent`). `initPath` is the segment's initialisation section, or
    // empty. Throws with the decryption's own message, or Failure kind 1
    // "No supplied AES key produced readable media" when several keys failed.
    std::string decrypt(const std::string& path, const std::string& keyUri, const std::array<uint8_t, 16>& iv,
                        bool persistent, const std::string& initPath);

    // Throws unless FFmpeg recognises `initPath` (when not empty) followed by
    // `path` as media; with `readPacket` it also reads one packet.
    void probeContainer(const std::string& path, const std::string& initPath, bool readPacket);

    // A configured transfer into `path` (truncated), not yet scheduled.
    std::unique_ptr<Request> open(const std::string& url, int64_t first, int64_t last, const std::string& path,
                                  FetchKind kind = FetchKind::Media);
    // Transfers until a non-redirect answer arrives (at most 10 redirects) and checks it.
    Resource download(const std::string& url, int64_t first, int64_t last, const std::string& path,
                      FetchKind kind = FetchKind::Media);
    // Checks a finished transfer against the range asked for and describes what it stored.
    Resource readResponse(Request& request, const std::string& url, int64_t first, int64_t last,
                          const std::string& path);

    // The caller holds the Control's mutex. Sleeps up to `seconds`, woken by a
    // stop request; true when the task is stopping.
    bool waitForRetry(std::unique_lock<std::mutex>& lock, int64_t seconds);

    const std::string& sourceUrl() const;
    const std::string& cacheDir() const;
    const Options& options() const;
    Control& control() const;
    const InputPlan& inputPlan() const;
    const std::vector<RequestContext>& requestContexts() const;
    // How many prefetches may run at once, and how many do.
    int64_t prefetchLimit() const;
    int64_t prefetchesInFlight() const;

    struct Impl;

private:
    // A manifest the input plan captured, stored as if fetched; nothing
    // when there is none or it was served already (uncached fetches).
    std::optional<Resource> serveCaptured(const std::string& url, int64_t first, int64_t last, bool cacheable);
    // The finished file of a cache key, when it still holds the bytes its name promises.
    std::optional<Resource> reuseCached(const std::string& key, const std::string& url);
    // Names a finished transfer by its digest and remembers the digest.
    void keepFetched(Resource& resource, const std::string& base, const std::string& partialPath);
    std::optional<Resource> takePrefetched(const std::string& key, const std::string& url, int64_t first,
                                           int64_t last, const std::string& partialPath);
    // Starts the segments that follow the fetched one in its playlist.
    void prefetch(const std::string& url, int64_t first, int64_t last);
    // The finished file of a cache key: this run's index, else a file the
    // store records; not yet verified.
    std::optional<std::string> findCached(const std::string& key) const;
    // Remembers the digest a decryption computed of its clear copy.
    void rememberClear(const std::string& clearPath, const std::string& digest);

    std::unique_ptr<Impl> impl_;
};

}  // namespace tulvo::media
