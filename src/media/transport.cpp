/*
 * Fetches media resources over HTTP into private cache files, with the transfers of one Transport
 * running on a single libcurl multi handle. download opens a Request per hop, performs it, follows
 * redirects itself and checks the final answer. The write callback gathers bytes into pieces,
 * which a writer thread stores, hashes and may keep in memory; the writer must be drained before
 * the file is closed or the digest or body is taken. Requests share a token bucket and a map of
 * finished results, because performing one request also moves the others along. The control's stop
 * flag ends loops, waits and callbacks.
 */
#include "media/transport_impl.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include <openssl/evp.h>

#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/download_file.h"
#include "fetch/content_disposition.h"
#include "fetch/transfer_settings.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/media_paths.h"

namespace tulvo::media {

namespace {

// Applies to manifests and to whatever is fetched while the state is "probing". It counts bytes as
// the write callback gets them, after any content decoding.
constexpr int64_t kBoundedBodyBytes = 16777216;  // 16 MiB
// Ten redirects may be followed, so download sends at most eleven requests.
constexpr int kMaxRedirects = 10;
// Longest single sleep of the transfer loop, which bounds how late it sees a stop or a new speed
// limit.
constexpr long kLoopWaitMs = 100;
// Under a speed limit every chunk may overdraw the bucket once, so chunks
// stay small enough for the limit to hold over a few seconds.
constexpr long kThrottledBufferBytes = 65536;
// Without a limit, larger receive chunks and file writes: a segment of a few
// megabytes then costs tens of system calls instead of hundreds, while up to
// eight transfers' buffers stay small beside the process.
constexpr long kReceiveBufferBytes = 262144;
// Pieces waiting for the writer thread at most (and spare ones it keeps):
// two keep it busy, more only raise the peak memory.
constexpr size_t kQueuedPieces = 2;

// Proxies the environment may name for libcurl when no option does.
constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};

// libcurl's setter is variadic and converts nothing, so the value must already have the option's
// exact type; hence 0L and the casts to long at the callers. Throwing keeps a transfer from
// starting without a setting it relies on.
template <typename Value>
void setOption(CURL* easy, CURLoption option, Value value)
{
    const CURLcode code = curl_easy_setopt(easy, option, value);
    if (code != CURLE_OK)
        throw std::runtime_error(curl_easy_strerror(code));
}

// A std::string cannot pass through a variadic call. libcurl copies string options, so the
// argument may be a temporary.
void setOption(CURL* easy, CURLoption option, const std::string& value)
{
    setOption(easy, option, value.c_str());
}

bool usesProxy(const Options& options)
{
    for (const char* name : {"http-proxy", "https-proxy", "all-proxy"}) {
        if (!options.isEmpty(name))
            return true;
    }
    // libcurl does not read HTTP_PROXY in capitals, so it does not count here either.
    for (const char* name : kProxyVariables) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

[[noreturn]] void refuseLocalService(const std::string& url)
{
    throw Failure(FailureKind::UnsupportedSource, "Media URL targets a local service: " + redactUri(url));
}

// Through a proxy the connection goes to the proxy, so the target can only
// be judged by what the URL names: an address literal or a "localhost" name.
void checkProxiedTarget(const ConnectionRule& rule, const std::string& url)
{
    const std::optional<UriParts> parts = parseUri(url);
    if (!parts)
        return;
    std::string host = parts->host;
    // inet_pton takes the bare address, so "[::1]" has to become "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    const int port = std::atoi(parts->port.c_str());
    sockaddr_in6 v6{};
    sockaddr_in v4{};
    const sockaddr* address = nullptr;
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        address = reinterpret_cast<const sockaddr*>(&v6);
    } else if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1 || isLocalHost(host)) {
        // A local name is no address literal, so v4 still holds zeros at this point; it is judged
        // as 127.0.0.1.
        if (v4.sin_addr.s_addr == 0 && isLocalHost(host))
            v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        address = reinterpret_cast<const sockaddr*>(&v4);
    }
    if (address != nullptr && refusesConnection(rule, address))
        refuseLocalService(url);
}

int64_t wallClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void wrongRange()
{
    throw std::runtime_error("Server returned an incorrect media byte range");
}

}  // namespace

int openPrivateDescriptor(const std::string& path)
{
    // Cache files have names of the program's own: a link there is not
    // followed. Private, also one an older run left otherwise.
    return openPlainFile(pathToUtf8(longPath(path)), NameOrigin::Program, {.mode = 0600});
}

FILE* openPrivateFile(const std::string& path)
{
    const int fd = openPrivateDescriptor(path);
    if (fd < 0)
        return nullptr;
    FILE* file = ::fdopen(fd, "wb");
    // fdopen takes over the descriptor only on success, so after a failure it still has to be
    // closed here.
    if (file == nullptr)
        ::close(fd);
    return file;
}

void Throttle::resumePaused()
{
    if (paused.empty() || !limiter.mayTransfer(RateLimiter::steadyNow()))
        return;
    // Resuming may call the write callback at once, which may pause again.
    std::vector<CURL*> resumed;
    // Swapping empties the shared list first, so a handle that pauses again is added to a fresh
    // list and not to the one being walked.
    resumed.swap(paused);
    for (CURL* easy : resumed)
        curl_easy_pause(easy, CURLPAUSE_CONT);
}

// A handle must leave the list before it is freed. Otherwise resumePaused would touch a dead
// handle, and perform would go on sleeping for tokens on its behalf.
void Throttle::forget(CURL* easy)
{
    paused.erase(std::remove(paused.begin(), paused.end(), easy), paused.end());
}

// The thread starts using the mutex, queue and conditions at once, so these members must be
// initialised before thread_.
PieceWriter::PieceWriter() : thread_([this] { run(); }) {}

// Pieces already queued are still stored, because run returns only once the queue is empty.
PieceWriter::~PieceWriter()
{
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so that the writer cannot test the flag, miss the change and then
        // sleep through the notification.
        stopping_ = true;
    }
    work_.notify_all();
    thread_.join();
}

void PieceWriter::submit(Request& request, std::unique_ptr<char[]> piece, size_t used)
{
    std::unique_lock lock(mutex_);
    // Holds the transfer loop back when the disk is slower than the network: two pieces may queue
    // while a third is being written.
    done_.wait(lock, [this] { return jobs_.size() < kQueuedPieces; });
    ++request.pending;
    jobs_.push_back({&request, std::move(piece), used});
    lock.unlock();
    work_.notify_one();
}

// Waits for this request's pieces alone. pending is changed under the mutex, so once this returns
// the caller also sees the writer's last changes to the hash, its failure flag and the body.
void PieceWriter::drain(Request& request)
{
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&request] { return request.pending == 0; });
}

// Must take from the same place recycle gives back to: the budget when the request has one,
// otherwise the writer's spare list.
std::unique_ptr<char[]> PieceWriter::takePiece(BodyBudget* budget)
{
    if (budget)
        return budget->takePiece();
    return takeSparePiece(mutex_, spare_);
}

void PieceWriter::run()
{
    while (true) {
        Job job;
        {
            std::unique_lock lock(mutex_);
            work_.wait(lock, [this] { return !jobs_.empty() || stopping_; });
            // The wait also ends on stopping_, but an empty queue is the condition to leave, so
            // shutdown loses no data.
            if (jobs_.empty())
                return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        store(job);
        // Lowered only after store has returned, so a drained request is no longer touched by this
        // thread. submit and drain wait on the same condition for different reasons, hence
        // notify_all.
        std::lock_guard lock(mutex_);
        --job.request->pending;
        done_.notify_all();
    }
}

void PieceWriter::store(Job& job)
{
    Request& request = *job.request;
    // After a failure the rest is dropped: the transfer fails anyway.
    for (size_t done = 0; done < job.used && request.writeError.load() == 0;) {
        // write may take fewer bytes than asked, so the rest is tried again. A result of 0 is
        // recorded as EIO, because it would otherwise loop forever.
        const ssize_t n = ::write(request.fd, job.piece.get() + done, job.used - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            request.writeError.store(n < 0 ? errno : EIO);
        else
            done += static_cast<size_t>(n);
    }
    if (request.writeError.load() != 0) {
        recycle(request, std::move(job.piece));
        return;
    }
    // One thread handles the pieces in the order they were submitted, so the digest covers the
    // bytes in file order.
    if (request.hash != nullptr && EVP_DigestUpdate(request.hash, job.piece.get(), job.used) != 1)
        request.hashFailed = true;
    // Past the budget the body is dropped: its file has every byte.
    if (request.body && !request.body->adopt(job.piece, job.used))
        request.body.reset();
    recycle(request, std::move(job.piece));
}

void PieceWriter::recycle(Request& request, std::unique_ptr<char[]> piece)
{
    if (!piece)
        return;
    if (request.budget) {
        request.budget->givePiece(std::move(piece));
        return;
    }
    std::lock_guard lock(mutex_);
    // Past this number the piece is simply freed when the function returns.
    if (spare_.size() < kQueuedPieces)
        spare_.push_back(std::move(piece));
}

Request::Request(CURLM* multi, Control* control, Throttle* throttle, std::map<CURL*, CURLcode>* finished,
                 PieceWriter* writer)
    : multi(multi), control(control), throttle(throttle), finished(finished), writer(writer)
{
}

Request::~Request()
{
    close();
}

// A second call does nothing, so perform can take over a transfer that was scheduled earlier.
void Request::schedule()
{
    if (attached)
        return;
    if (curl_multi_add_handle(multi, easy) != CURLM_OK)
        throw std::runtime_error("Cannot schedule media transfer");
    attached = true;
}

// Removes each trace of the handle's address from the shared state. A later handle might get the
// same address and would then pick up a stale result. The handle itself stays valid, so status and
// timings can still be read.
void Request::detach()
{
    if (!attached)
        return;
    curl_multi_remove_handle(multi, easy);
    finished->erase(easy);
    throttle->forget(easy);
    attached = false;
}

// The order matters: detaching ends the callbacks that submit pieces, draining ends the writer's
// use of the descriptor, body and hash, and only then are these released. Handles are reset as
// they go, so the destructor may run after an earlier close.
void Request::close()
{
    detach();
    // The writer may still hold pieces of this request.
    if (writer)
        writer->drain(*this);
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
    body.reset();
    if (budget)
        budget->givePiece(std::move(piece));
    // libcurl keeps a pointer to this list instead of a copy, so it has to live as long as the
    // transfer does.
    if (headers != nullptr) {
        curl_slist_free_all(headers);
        headers = nullptr;
    }
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    EVP_MD_CTX_free(hash);
    hash = nullptr;
}

bool Request::store(const char* data, size_t size)
{
    while (size > 0) {
        // The writer fails later than the call that supplied the data, so an error from an earlier
        // piece surfaces here.
        if (writeError.load() != 0)
            return false;
        // With 10 bytes of room left and 25 arriving, 10 complete the piece and send it off, and
        // the other 15 start the next one.
        const size_t taken = std::min(size, SegmentBody::kPieceBytes - pieceUsed);
        std::memcpy(piece.get() + pieceUsed, data, taken);
        pieceUsed += taken;
        data += taken;
        size -= taken;
        if (pieceUsed == SegmentBody::kPieceBytes) {
            writer->submit(*this, std::move(piece), pieceUsed);
            piece = writer->takePiece(budget.get());
            pieceUsed = 0;
        }
    }
    return true;
}

bool Request::closeFile()
{
    if (fd < 0)
        return true;
    // The last piece is usually partly filled, and store submits full ones only; without this the
    // file would lose its tail.
    if (pieceUsed > 0)
        writer->submit(*this, std::move(piece), pieceUsed);
    pieceUsed = 0;
    writer->drain(*this);
    // The result counts as well, since some file systems report a failed write only on close.
    const bool closed = ::close(fd) == 0;
    fd = -1;
    if (budget)
        budget->givePiece(std::move(piece));
    piece.reset();
    return writeError.load() == 0 && closed;
}

// Gives the body only if it holds as many bytes as were received; one the writer dropped or left
// incomplete comes back as null. The writer must have been drained before.
SharedBody Request::takeBody()
{
    if (!body || body->size() != written)
        body.reset();
    return std::move(body);
}

// An empty string means the digest is not known. Finishing uses up the context, so a second call
// returns an empty string too.
std::string Request::contentDigest()
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const bool known = hash != nullptr && !hashFailed && EVP_DigestFinal_ex(hash, digest, &length) == 1;
    EVP_MD_CTX_free(hash);
    hash = nullptr;
    return known ? toHex(digest, length) : std::string();
}

void Request::addHeader(const std::string& line)
{
    // On failure the old list stays intact and owned by headers, so the result is assigned only
    // after the check.
    curl_slist* list = curl_slist_append(headers, line.c_str());
    if (list == nullptr)
        throw std::bad_alloc();
    headers = list;
    setOption(easy, CURLOPT_HTTPHEADER, headers);
}

// Gives 0 while no response has arrived.
long Request::status() const
{
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

// Any return value other than the chunk's size makes libcurl fail the transfer, and chunk + 1
// differs from it even for an empty chunk.
size_t Request::onWrite(char* data, size_t size, size_t count, void* self)
{
    auto* request = static_cast<Request*>(self);
    const size_t chunk = size * count;
    if (request->control->stop.load())
        return chunk + 1;
    const long status = request->status();
    if (status >= 300 && status <= 399)
        return chunk;  // the body of a redirect is never kept
    // Compared with the room left: after 16777000 bytes, 216 more are accepted and 217 are
    // refused. Nothing of the refused chunk is stored.
    if (request->bounded && static_cast<int64_t>(chunk) > kBoundedBodyBytes - request->written) {
        request->tooLarge = true;
        return chunk + 1;
    }
    RateLimiter& limiter = request->throttle->limiter;
    // Has to come before store: libcurl delivers the same chunk again after a pause, so bytes
    // stored first would appear twice in the file.
    if (!limiter.mayTransfer(RateLimiter::steadyNow())) {
        request->throttle->paused.push_back(request->easy);
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!request->store(data, chunk))
        return chunk + 1;
    limiter.consume(static_cast<int64_t>(chunk), RateLimiter::steadyNow());
    request->written += static_cast<int64_t>(chunk);
    request->control->receivedBytes.fetch_add(static_cast<int64_t>(chunk));
    return chunk;
}

size_t Request::onHeader(char* data, size_t size, size_t count, void* self)
{
    const std::string_view line(data, size * count);
    // Each status line replaces the one before, so after an interim response such as 100 the final
    // one's reason remains.
    if (line.starts_with("HTTP/"))
        static_cast<Request*>(self)->reason = fetch::statusReason(line);
    return size * count;
}

// A nonzero result aborts the transfer. libcurl calls this while no data flows too, so a stalled
// server does not hold up a stop.
int Request::onProgress(void* control, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Control*>(control)->stop.load() != 0 ? 1 : 0;
}

// Runs after name resolution, for each address libcurl tries, so it judges the real address and
// not the host name. After a refusal libcurl may still try the host's next address.
curl_socket_t Request::onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* address)
{
    auto* request = static_cast<Request*>(self);
    if (purpose == CURLSOCKTYPE_IPCXN && request->rule != nullptr && refusesConnection(*request->rule, &address->addr)) {
        request->refused = true;
        return CURL_SOCKET_BAD;
    }
    // SOCK_CLOEXEC keeps child processes from inheriting the connection.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

void Request::waitForTokens()
{
    const RateLimiter& limiter = throttle->limiter;
    int64_t waitMs = kLoopWaitMs;
    // Time until the bucket is above zero: at rate 1000 with -49 tokens this is 50 * 1000 / 1000 +
    // 1 = 51 ms, cut to at most 100.
    if (limiter.rate > 0 && limiter.tokens <= 0)
        waitMs = std::clamp<int64_t>((1 - limiter.tokens) * 1000 / limiter.rate + 1, 1, kLoopWaitMs);
    // Waiting on the control's condition lets a stop end the sleep early.
    std::unique_lock lock(control->mutex);
    control->wakeup.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return control->stop.load() != 0; });
}

void Request::perform()
{
    schedule();
    // Stays in place when a stop breaks the loop, so the transfer is then reported as aborted.
    CURLcode code = CURLE_ABORTED_BY_CALLBACK;
    bool multiFailed = false;
    bool done = false;
    // The transfer may have ended while another request was driving the shared multi handle; its
    // result then waits in this map.
    if (auto entry = finished->find(easy); entry != finished->end()) {
        code = entry->second;
        done = true;
    }
    while (!done) {
        if (control->stop.load())
            break;
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            multiFailed = true;
            break;
        }
        int left = 0;
        // libcurl hands out each message once, and it may concern another request, so all results
        // are kept for the perform call that owns them.
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE)
                (*finished)[message->easy_handle] = message->data.result;
        }
        if (auto entry = finished->find(easy); entry != finished->end()) {
            code = entry->second;
            done = true;
            break;
        }
        if (betweenPasses != nullptr && *betweenPasses)
            (*betweenPasses)();
        // Read again on each pass, so a changed limit also reaches transfers already running.
        throttle->limiter.setRate(std::max<int64_t>(control->speedLimit.load(), 0));
        throttle->resumePaused();
        if (!throttle->paused.empty()) {
            // A paused transfer's socket stays readable, so waiting on the
            // sockets would spin; sleep until the bucket refills instead.
            waitForTokens();
            continue;
        }
        if (curl_multi_wait(multi, nullptr, 0, kLoopWaitMs, nullptr) != CURLM_OK) {
            multiFailed = true;
            break;
        }
    }
    // Detaching comes before closeFile, so that no callback can submit a piece once the file is
    // being closed.
    detach();
    // Tested ahead of the transfer's own result: a failed disk write also makes libcurl report an
    // error, and that one would hide the cause.
    if (!closeFile())
        throw std::runtime_error("Cannot close media cache file");
    if (tooLarge) {
        throw Failure(FailureKind::UnsupportedSource,
                      probing ? "Media inspection metadata exceeds 16 MiB" : "Media manifest exceeds 16 MiB");
    }
    const long answer = status();
    curl_off_t retryAfter = 0;
    curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &retryAfter);
    // Redirects count as success here and are left to download, while 400 and above become an
    // HttpError.
    if (!multiFailed && code == CURLE_OK && answer < 400)
        return;
    // A refused address does not matter if another address of the host served the request, so the
    // flag counts only together with a failure.
    if (refused && code != CURLE_OK)
        refuseLocalService(url);
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    // When the multi handle failed, code still holds its starting value and would look like a
    // stop, so another code is put in its place.
    throw HttpError(static_cast<int32_t>(answer), multiFailed ? CURLE_FAILED_INIT : code,
                    static_cast<int64_t>(retryAfter), url, reason,
                    CurlDetail{curlError, static_cast<int>(osError), options});
}

Transport::Impl::Impl(const Options& options, std::string sourceUrl, std::string cacheDir,
                      std::shared_ptr<Control> control)
    : options(options), sourceUrl(std::move(sourceUrl)), cacheDir(std::move(cacheDir)), control(std::move(control))
{
    requestContexts = parseRequestContexts(options.get("media-request-contexts"));
    inputPlan = parseInputPlan(options.get("media-input"));
    // The parameter of the same name has been moved from, so the member must be named through
    // this.
    createDirectories(this->cacheDir, DirectoryAccess::Private);
    multi = curl_multi_init();
    share = curl_share_init();
    // The destructor does not run for a constructor that throws, so whichever handle was created
    // is released here.
    if (multi == nullptr || share == nullptr) {
        if (multi != nullptr)
            curl_multi_cleanup(multi);
        if (share != nullptr)
            curl_share_cleanup(share);
        throw std::runtime_error("Cannot initialize media HTTP transport");
    }
    // Cookies, name lookups and TLS sessions carry over between requests. No lock callbacks are
    // set here, and libcurl needs them before handles on several threads may use one share.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    // One connection is left for the request being waited on: an option value of 1 or less gives 0
    // prefetches, 5 gives 4, and 20 gives 7.
    prefetchLimit = std::min<int64_t>(std::max<int64_t>(options.getInt("max-connection-per-server"), 1), 8) - 1;

    const std::optional<UriParts> source = parseUri(this->sourceUrl);
    rule.sourceIsLocal = source && isLocalHost(source->host);
    proxied = usesProxy(options);
}

Transport::Impl::~Impl()
{
    // Must come first: libcurl wants easy handles removed before the multi handle goes, and it
    // does not free a share that is still in use.
    prefetches.clear();
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
}

std::string Transport::Impl::pathInCache(const std::string& name) const
{
    return cacheDir + "/" + name;
}

Transport::Transport(const Options& options, std::string sourceUrl, std::string cacheDir,
                     std::shared_ptr<Control> control)
    : impl_(std::make_unique<Impl>(options, std::move(sourceUrl), std::move(cacheDir), std::move(control)))
{
}

Transport::~Transport() = default;

void Transport::keepBodies(std::shared_ptr<BodyBudget> budget) { impl_->bodyBudget = std::move(budget); }

const std::string& Transport::sourceUrl() const { return impl_->sourceUrl; }
const std::string& Transport::cacheDir() const { return impl_->cacheDir; }
const Options& Transport::options() const { return impl_->options; }
Control& Transport::control() const { return *impl_->control; }
const InputPlan& Transport::inputPlan() const { return impl_->inputPlan; }
const std::vector<RequestContext>& Transport::requestContexts() const { return impl_->requestContexts; }
int64_t Transport::prefetchLimit() const { return impl_->prefetchLimit; }
int64_t Transport::prefetchesInFlight() const { return static_cast<int64_t>(impl_->prefetches.size()); }

std::unique_ptr<Request> Transport::open(const std::string& url, int64_t first, int64_t last,
                                         const std::string& path, FetchKind kind)
{
    Impl& t = *impl_;
    if (t.proxied)
        checkProxiedTarget(t.rule, url);
    // From here on the Request owns what is opened, so a throw further down releases all of it
    // through its destructor.
    auto request = std::make_unique<Request>(t.multi, t.control.get(), &t.throttle, &t.finished, &t.writer);
    request->url = url;
    request->first = first;
    request->last = last;
    request->betweenPasses = &t.betweenPasses;
    request->easy = curl_easy_init();
    request->budget = t.bodyBudget;
    request->piece = t.writer.takePiece(t.bodyBudget.get());
    request->fd = openPrivateDescriptor(path);
    if (request->easy == nullptr || request->fd < 0)
        throw std::runtime_error("Cannot open media HTTP request");
    if (kind == FetchKind::Media && t.bodyBudget)
        request->body = std::make_shared<SegmentBody>(t.bodyBudget);
    request->hash = EVP_MD_CTX_new();
    // A digest failure does not stop the download; the resource just ends up with an empty digest.
    if (request->hash != nullptr && EVP_DigestInit_ex(request->hash, EVP_sha256(), nullptr) != 1)
        request->hashFailed = true;
    CURL* easy = request->easy;
    {
        // The snapshot's state may change on another thread, so it is read under the control's
        // mutex.
        std::lock_guard lock(t.control->mutex);
        request->probing = t.control->snapshot.state == "probing";
        setOption(easy, CURLOPT_WRITEFUNCTION, &Request::onWrite);
        setOption(easy, CURLOPT_WRITEDATA, request.get());
        setOption(easy, CURLOPT_HEADERFUNCTION, &Request::onHeader);
        setOption(easy, CURLOPT_HEADERDATA, request.get());
        setOption(easy, CURLOPT_XFERINFOFUNCTION, &Request::onProgress);
        // onProgress casts this pointer to Control, unlike the other callbacks, which get the
        // Request; the two must change together.
        setOption(easy, CURLOPT_XFERINFODATA, t.control.get());
        setOption(easy, CURLOPT_NOPROGRESS, 0L);
    }
    request->bounded = request->probing || kind == FetchKind::Manifest;

    // The first context of the same origin applies. download calls open anew for each hop, so a
    // redirect to another origin does not carry these captured headers along.
    const RequestContext* context = nullptr;
    for (const RequestContext& candidate : t.requestContexts) {
        if (sameOrigin(candidate.url, url)) {
            context = &candidate;
            break;
        }
    }
    // With a context the front end's captured headers stand for the request;
    // the header option's lines would mix two sessions.
    Request* raw = request.get();
    fetch::configureHandle(easy, t.share, t.cookieImportKey, t.options, url, t.sourceUrl,
                           [raw, context](const std::string& line) {
                               if (context == nullptr)
                                   raw->addHeader(line);
                           });

    request->options = &t.options;
    setOption(easy, CURLOPT_ERRORBUFFER, request->curlError);
    // In libcurl the later setting wins, so these lines have to stay after configureHandle to hold
    // whatever it chose.
    setOption(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to download, so that each hop goes through open with its own target check
    // and headers.
    setOption(easy, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(easy, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
    // Keeps libcurl from using signals for timeouts, which does not work in a program with several
    // threads.
    setOption(easy, CURLOPT_NOSIGNAL, 1L);
    setOption(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Through a proxy the socket's address is the proxy's, which may well be local, so this check
    // applies to direct connections and checkProxiedTarget covers the others.
    if (!t.proxied) {
        request->rule = &t.rule;
        setOption(easy, CURLOPT_OPENSOCKETFUNCTION, &Request::onOpenSocket);
        setOption(easy, CURLOPT_OPENSOCKETDATA, raw);
    }
    // Chosen once per request; a limit set later still slows the transfer but does not shrink its
    // chunks.
    setOption(easy, CURLOPT_BUFFERSIZE, t.control->speedLimit.load() > 0 ? kThrottledBufferBytes : kReceiveBufferBytes);

    if (context != nullptr) {
        // Names must be lower case to match here. An empty value is written as "name;", because
        // libcurl takes "name:" as an order to leave the header out.
        for (const auto& [name, value] : context->headers) {
            if (name == "user-agent")
                setOption(easy, CURLOPT_USERAGENT, value);
            else if (name == "referer")
                setOption(easy, CURLOPT_REFERER, value);
            else if (name == "cookie")
                setOption(easy, CURLOPT_COOKIE, value);
            else
                request->addHeader(value.empty() ? name + ";" : name + ": " + value);
        }
    }

    // First 0 and last 499 give "0-499", first 500 and last -1 give "500-", and first 0 and last
    // -1 ask for the whole resource without a range.
    std::string range;
    if (first != 0 || last >= 0)
        range = std::to_string(first) + "-" + (last >= 0 ? std::to_string(last) : std::string());
    // An empty string offers all encodings libcurl can decode. With a range the body must come
    // unencoded, so that its length matches the byte positions asked for.
    setOption(easy, CURLOPT_ACCEPT_ENCODING, range.empty() ? "" : "identity");
    if (!range.empty())
        setOption(easy, CURLOPT_RANGE, range);
    return request;
}

Resource Transport::readResponse(Request& request, const std::string& url, int64_t first, int64_t last,
                                 const std::string& path)
{
    CURL* easy = request.easy;
    const long status = request.status();
    if (status < 200 || status > 299)
        throw HttpError(static_cast<int32_t>(status), 0, 0, url, request.reason);
    const bool ranged = first != 0 || last >= 0;
    // A 200 answer to a range request carries the whole resource, which would otherwise be stored
    // as if it were the part.
    if (ranged && status != 206)
        wrongRange();
    if (status == 206) {
        curl_header* header = nullptr;
        if (curl_easy_header(easy, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK)
            wrongRange();
        const std::optional<fetch::ContentRange> range = fetch::parseContentRange(header->value);
        // The end is inclusive: "bytes 500-999/2000" must start at the asked 500 and have
        // delivered 999 - 500 + 1 = 500 bytes.
        if (!range || range->start != first || range->end - range->start + 1 != request.written)
            wrongRange();
        // A resource may end inside the asked range, when the total says so.
        if (last >= 0 && range->end != last && !(range->end < last && range->total == range->end + 1))
            wrongRange();
    }

    Resource resource;
    resource.path = path;
    resource.url = url;
    char* contentType = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType != nullptr)
        resource.contentType = contentType;
    resource.bytes = request.written;
    // The digest and the body can each be taken once. Both rely on perform having drained the
    // writer.
    resource.digest = request.contentDigest();
    resource.body = request.takeBody();
    curl_off_t total = 0;
    curl_off_t start = 0;
    curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &total);
    curl_easy_getinfo(easy, CURLINFO_STARTTRANSFER_TIME_T, &start);
    // Total minus start is the time the body took, in microseconds. With 1500000 and 300000 the
    // first byte came 1200 ms before now.
    resource.firstByteTime = wallClockMs() - static_cast<int64_t>(total - start) / 1000;
    curl_header* previous = nullptr;
    // Walks the headers of the last response; where a name repeats, the later value stays.
    while (curl_header* header = curl_easy_nextheader(easy, CURLH_HEADER, -1, previous)) {
        resource.headers[header->name] = header->value;
        previous = header;
    }
    log::debug("media: {} status={} bytes={}", redactUri(url), status, request.written);
    return resource;
}

Resource Transport::download(const std::string& url, int64_t first, int64_t last, const std::string& path,
                             FetchKind kind)
{
    std::string current = url;
    for (int pass = 0; pass <= kMaxRedirects; ++pass) {
        std::unique_ptr<Request> request = open(current, first, last, path, kind);
        request->perform();
        const long status = request->status();
        if (status < 300 || status > 399)
            return readResponse(*request, current, first, last, path);
        char* location = nullptr;
        // libcurl supplies this as an absolute URL when it does not follow redirects itself. The
        // text belongs to the easy handle, so it is copied into current before the request is
        // destroyed.
        if (curl_easy_getinfo(request->easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr)
            throw Failure(FailureKind::UnsupportedSource, "Media redirect has no destination");
        current = location;
    }
    throw Failure(FailureKind::UnsupportedSource, "Too many media redirects");
}

// The caller passes the control's mutex locked, and the wait releases it meanwhile. The deadline
// is fixed at the start, so wakeups for other reasons do not lengthen the wait; true means a stop
// was asked for.
bool Transport::waitForRetry(std::unique_lock<std::mutex>& lock, int64_t seconds)
{
    Control& control = *impl_->control;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!control.stop.load()) {
        if (control.wakeup.wait_until(lock, deadline) == std::cv_status::timeout)
            break;
    }
    return control.stop.load() != 0;
}

}  // namespace tulvo::media
