// The insides of the media transport, shared by transport.cpp (transfers,
// redirects, response checks) and media_cache.cpp (fetch, cache index,
// prefetch). Private to src/media: it brings libcurl with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <functional>
#include <optional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "engine/rate_limiter.h"
#include "media/input_plan.h"
#include "media/local_address.h"
#include "media/media_cache.h"
#include "media/request_context.h"
#include "media/segment_body.h"
#include "media/transport.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tulvo::media {

// The task's speed limit over all of its transfers. A transfer over budget
// is paused from its write callback; the transfer loop resumes all paused
// ones together once the bucket allows.
class Throttle {
public:
    void resumePaused();
    void forget(CURL* easy);

    RateLimiter limiter;
    std::vector<CURL*> paused;
};

class Request;

// Writes the pieces of transfer bodies to their cache files and hashes
// them, on a thread of its own: the transfers' thread only receives, and a
// piece is written and hashed while the next one fills. Pieces come back
// for reuse, or stay in the body a request keeps.
class PieceWriter {
public:
    PieceWriter();
    ~PieceWriter();
    PieceWriter(const PieceWriter&) = delete;
    PieceWriter& operator=(const PieceWriter&) = delete;

    // Queues a filled piece of `request`'s body; waits while many are queued.
    void submit(Request& request, std::unique_ptr<char[]> piece, size_t used);
    // Waits until every piece `request` submitted is written and hashed.
    void drain(Request& request);
    // A piece to fill: a spare one (from `budget`'s when given), else a new one.
    std::unique_ptr<char[]> takePiece(BodyBudget* budget);

private:
    struct Job {
        Request* request = nullptr;
        std::unique_ptr<char[]> piece;
        size_t used = 0;
    };
    void run();
    void store(Job& job);
    void recycle(Request& request, std::unique_ptr<char[]> piece);

    std::mutex mutex_;
    std::condition_variable work_;  // the thread waits on it
    std::condition_variable done_;  // submitters and drains wait on it
    std::deque<Job> jobs_;
    std::vector<std::unique_ptr<char[]>> spare_;
    bool stopping_ = false;
    std::thread thread_;
};

// One libcurl easy transfer into one file of the cache.
class Request {
public:
    Request(CURLM* multi, Control* control, Throttle* throttle, std::map<CURL*, CURLcode>* finished,
            PieceWriter* writer);
    ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    void schedule();
    // Runs the shared transfer loop until this transfer ends, then closes its
    // file and throws unless it succeeded with a status below 400.
    void perform();
    void detach();
    void close();
    void addHeader(const std::string& line);
    long status() const;
    // SHA-256 of the body bytes written to the file, as 64 hexadecimal
    // digits; empty when it could not be computed. Once the transfer ended.
    std::string contentDigest();

    // Sleeps until the throttle's bucket refills, at most one pass of the
    // transfer loop; a stop request ends the sleep.
    void waitForTokens();
    // Buffers body bytes for the file; false when writing failed.
    bool store(const char* data, size_t size);
    // Writes what is buffered and closes the file; false when writing or
    // closing failed.
    bool closeFile();
    // The body as the file holds it, when it was kept whole; once the transfer ended.
    SharedBody takeBody();

    static size_t onWrite(char* data, size_t size, size_t count, void* self);
    static size_t onHeader(char* data, size_t size, size_t count, void* self);
    static int onProgress(void* control, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
    static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address);

    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    CURLM* multi = nullptr;
    Control* control = nullptr;
    Throttle* throttle = nullptr;
    std::map<CURL*, CURLcode>* finished = nullptr;
    PieceWriter* writer = nullptr;
    // The body bytes being gathered, SegmentBody::kPieceBytes of them: a
    // chunk of a few megabytes then costs tens of system calls, not hundreds.
    std::unique_ptr<char[]> piece;
    size_t pieceUsed = 0;
    std::shared_ptr<BodyBudget> budget;  // where pieces come from and go back to; none: the writer's
    // What the writer thread alone touches until drain() returns:
    int fd = -1;  // the cache file the body goes to
    // The written pieces, kept in memory for the remux while the budget
    // allows; none when the body is not kept or no longer fits.
    std::shared_ptr<SegmentBody> body;
    // Hashes the body as it is written, so publishing the file does not read it back.
    evp_md_ctx_st* hash = nullptr;
    bool hashFailed = false;
    std::atomic<int> writeError{0};  // the errno writing failed with
    size_t pending = 0;  // pieces queued for the writer (under its mutex)
    int64_t written = 0;
    bool attached = false;
    bool probing = false;  // the task was probing when the request was made
    bool tooLarge = false;
    bool bounded = false;  // probing, or a manifest or playlist: at most 16 MiB
    const ConnectionRule* rule = nullptr;
    bool refused = false;  // the connection rule refused an address
    std::string url;
    int64_t first = 0;  // the byte range asked for; last -1: to the end
    int64_t last = -1;
    std::string reason;  // the last status line's reason phrase
    const Options* options = nullptr;     // the transfer's, for the words of its failure
    char curlError[CURL_ERROR_SIZE] = {};  // libcurl's text of its failure
    // Called between passes of the transfer loop (the transport's, may be empty).
    const std::function<void()>* betweenPasses = nullptr;
};

// A map that keeps its newest `limit` entries: what a run looks up of the
// files it fetched is mostly the last few, and a recording of any length
// must not keep one entry per segment. Older entries are found again the
// slow way (the store, or hashing the file).
template <typename Value>
class RecentMap {
public:
    explicit RecentMap(size_t limit) : limit_(limit) {}

    const Value* find(const std::string& key) const
    {
        const auto it = entries_.find(key);
        return it == entries_.end() ? nullptr : &it->second;
    }
    void put(const std::string& key, Value value)
    {
        if (entries_.insert_or_assign(key, std::move(value)).second)
            order_.push_back(key);
        while (entries_.size() > limit_ && !order_.empty()) {
            entries_.erase(order_.front());
            order_.pop_front();
        }
        // Keys erased meanwhile leave stale names behind; they go in turn.
        if (order_.size() > 2 * limit_) {
            std::erase_if(order_, [this](const std::string& name) { return !entries_.contains(name); });
        }
    }
    void erase(const std::string& key) { entries_.erase(key); }
    void clear()
    {
        entries_.clear();
        order_.clear();
    }
    size_t size() const { return entries_.size(); }

private:
    size_t limit_;
    std::map<std::string, Value> entries_;
    std::deque<std::string> order_;  // oldest first
};

struct Transport::Impl {
    Impl(const Options& options, std::string sourceUrl, std::string cacheDir, std::shared_ptr<Control> control);
    ~Impl();

    const Options& options;
    std::string sourceUrl;
    std::string cacheDir;
    std::shared_ptr<Control> control;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    std::string cookieImportKey;
    PieceWriter writer;  // outlives every request below
    static constexpr size_t kRecentFiles = 4096;
    RecentMap<std::string> cacheIndex{kRecentFiles};  // key to a verified finished file
    struct KnownDigest {
        std::string digest;
        FileIdentity identity;
    };
    RecentMap<KnownDigest> knownDigests{kRecentFiles};  // file to the digest this run computed
    // Finds a file that the store records under a name prefix (the cache
    // key and its hyphen): files of earlier runs, and those the index forgot.
    std::function<std::optional<std::string>(const std::string& prefix)> recordedFiles;
    std::vector<RequestContext> requestContexts;
    InputPlan inputPlan;
    std::set<std::string> servedManifests;
    std::map<CURL*, CURLcode> finished;
    Throttle throttle;
    // The media playlists prefetching follows, by URL: where its segments
    // end for this download (media-end-time) and the last one fetched,
    // where the next fetch is looked for first.
    struct IndexedPlaylist {
        std::shared_ptr<const streaming::HlsMediaPlaylist> playlist;
        size_t end = 0;
        size_t cursor = 0;
    };
    std::map<std::string, IndexedPlaylist> playlists;
    std::map<std::string, std::unique_ptr<Request>> prefetches;
    // Prefetches that finished while the run was busy elsewhere, published
    // under their content address so that a stop or crash keeps them; by
    // cache key, until fetched.
    std::map<std::string, Resource> keptPrefetches;
    std::function<void()> betweenPasses;
    std::map<std::string, InputPlan::Key> workingKeys;  // key URI to the plan key that last gave readable media
    int64_t prefetchLimit = 0;
    // Where media bodies are kept in memory while fetched; none: not kept.
    std::shared_ptr<BodyBudget> bodyBudget;
    ConnectionRule rule;
    bool proxied = false;  // a proxy makes the connections; its target is checked by name

    std::string pathInCache(const std::string& name) const;
};

// Opens `path` for writing as a new empty file only the user may read.
FILE* openPrivateFile(const std::string& path);
// The same as a descriptor; -1 on failure.
int openPrivateDescriptor(const std::string& path);

}  // namespace tulvo::media
