// curl's multi socket interface on the engine's loop. curl tells which
// descriptors it wants watched (onSocket) and when it wants a time-out
// (onTimer); readiness waits and a loop timer call it back. Descriptors
// opened here (openSocket) are ours to close; any other that curl asks us to
// watch is only borrowed and handed back without closing.
#include "http/http_client.h"

#include <chrono>
#include <map>
#include <utility>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "engine/engine.h"
#include "fetch/own_listeners.h"
#include "fetch/transfer_settings.h"
#include "http/transfer.h"

namespace tulvo::http {

namespace asio = boost::asio;
using Protocol = asio::generic::stream_protocol;
using WaitType = Protocol::socket::wait_type;

namespace {

constexpr const char* overallLimitOption = "max-overall-download-limit";

struct Socket {
    explicit Socket(asio::io_context& loop) : socket(loop) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { drop(); }

    // Cancels the waits; a borrowed descriptor leaves the loop without being
    // closed, our own is closed.
    void drop()
    {
        boost::system::error_code ignored;
        if (!socket.is_open()) {
            return;
        }
        if (createdHere) {
            socket.close(ignored);
        } else {
            socket.release(ignored);
        }
    }

    void cancelWaits()
    {
        boost::system::error_code ignored;
        socket.cancel(ignored);
        readWait = writeWait = errorWait = 0;
    }

    Protocol::socket socket;
    curl_socket_t descriptor = CURL_SOCKET_BAD;
    bool createdHere = false;
    int curlMask = 0;
    // Identity of the outstanding wait of each kind, 0 when none. A wait
    // whose identity is no longer current (cancelled, or the socket re-armed
    // since) ends without effect, so a descriptor that curl drops and asks
    // for again in the same turn is watched anew at once.
    uint64_t readWait = 0;
    uint64_t writeWait = 0;
    uint64_t errorWait = 0;
};

}  // namespace

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
    Impl(asio::io_context& loop, std::shared_ptr<const Options> options)
        : loop(loop), globalOptions(std::move(options)), timer(loop)
    {
    }

    ~Impl()
    {
        shutdown();
        // Easy handles that held the share handle are gone now.
        if (retiredShare != nullptr && curl_share_cleanup(retiredShare) != CURLSHE_OK) {
            log::warn("The shared curl state was still in use at exit");
        }
    }

    static int onSocket(CURL* easy, curl_socket_t descriptor, int what, void* self, void* socketData);
    static int onTimer(CURLM* multi, long timeoutMs, void* self);
    static curl_socket_t openSocket(void* transfer, curlsocktype purpose, curl_sockaddr* address);
    static int beforeRequest(void* transfer, char*, char*, int, int);
    static int closeSocket(void* self, curl_socket_t descriptor);

    // An easy handle for a new transfer: a spare one when there is one.
    CURL* takeHandle();
    // A finished transfer's handle, removed from the multi handle: reset and
    // kept for the next transfer, or freed.
    void giveBack(CURL* easy, bool reusable);

    void watch(const std::shared_ptr<Socket>& socket);
    void arm(const std::shared_ptr<Socket>& socket, WaitType type, uint64_t Socket::*slot, int maskBit,
             int eventBit);
    void onTimeout();
    void processMessages();
    void shutdown();

    asio::io_context& loop;
    std::shared_ptr<const Options> globalOptions;
    // What every HTTP download of this client shares besides curl's state.
    std::string cookieImportKey;
    RateLimiter overallLimit;
    HostRegistry hostRegistry;
    CURLM* multi = nullptr;
    CURLSH* share = nullptr;
    // A share handle that curl refused to free while easy handles still held it.
    CURLSH* retiredShare = nullptr;
    asio::steady_timer timer;
    bool timerArmed = false;
    bool duePosted = false;
    std::map<curl_socket_t, std::shared_ptr<Socket>> sockets;
    uint64_t nextWait = 0;
    // Handles of ended transfers, reset to curl's defaults. A download of
    // many small files would otherwise make and free a handle, and fault in
    // a fresh receive buffer, for every file. Connections and the DNS cache
    // belong to the multi and share handles, not to these.
    std::vector<CURL*> spareHandles;
};

// As many as a busy download's connections turn over at once.
constexpr size_t maxSpareHandles = 32;

CURL* HttpClient::Impl::takeHandle()
{
    if (spareHandles.empty())
        return curl_easy_init();
    CURL* easy = spareHandles.back();
    spareHandles.pop_back();
    return easy;
}

void HttpClient::Impl::giveBack(CURL* easy, bool reusable)
{
    // After shutdown the share handle is retired: the handle goes with it.
    if (!reusable || multi == nullptr || spareHandles.size() >= maxSpareHandles) {
        curl_easy_cleanup(easy);
        return;
    }
    // The list of cookie files is the one setting that curl's reset drops
    // without freeing; emptied first, it goes (the shared cookies stay).
    curl_easy_setopt(easy, CURLOPT_COOKIEFILE, nullptr);
    // Every option goes back to its default (URL, range, headers, login,
    // callbacks and their data); only the share handle stays attached.
    curl_easy_reset(easy);
    // curl refuses a new receive buffer size while it still holds the buffer
    // of a transfer that did not finish its way; such a handle would go on
    // with the default size, so it is freed instead.
    if (curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, fetch::transferBufferSize) != CURLE_OK) {
        curl_easy_cleanup(easy);
        return;
    }
    spareHandles.push_back(easy);
}

int HttpClient::Impl::onSocket(CURL*, curl_socket_t descriptor, int what, void* data, void*)
{
    auto* self = static_cast<Impl*>(data);
    auto it = self->sockets.find(descriptor);
    if (what == CURL_POLL_REMOVE) {
        if (it != self->sockets.end()) {
            std::shared_ptr<Socket> socket = it->second;
            socket->curlMask = 0;
            socket->cancelWaits();
            // Our own descriptor stays mapped until curl closes it through closeSocket.
            if (!socket->createdHere) {
                socket->drop();
                self->sockets.erase(it);
            }
        }
        return 0;
    }
    std::shared_ptr<Socket> socket;
    if (it == self->sockets.end()) {
        socket = std::make_shared<Socket>(self->loop);
        boost::system::error_code ec;
        socket->socket.assign(Protocol(AF_INET, 0), descriptor, ec);
        if (ec) {
            log::error("Cannot watch descriptor {}: {}", descriptor, ec.message());
            return -1;
        }
        socket->descriptor = descriptor;
        self->sockets.emplace(descriptor, socket);
    } else {
        socket = it->second;
    }
    socket->curlMask = what;
    self->watch(socket);
    return 0;
}

void HttpClient::Impl::watch(const std::shared_ptr<Socket>& socket)
{
    // The error wait follows the write interest: a failed connect shows as an
    // error while curl waits for writability.
    if (socket->readWait == 0 && (socket->curlMask & CURL_POLL_IN) != 0) {
        arm(socket, WaitType::wait_read, &Socket::readWait, CURL_POLL_IN, CURL_CSELECT_IN);
    }
    if (socket->writeWait == 0 && (socket->curlMask & CURL_POLL_OUT) != 0) {
        arm(socket, WaitType::wait_write, &Socket::writeWait, CURL_POLL_OUT, CURL_CSELECT_OUT);
    }
    if (socket->errorWait == 0 && (socket->curlMask & CURL_POLL_OUT) != 0) {
        arm(socket, WaitType::wait_error, &Socket::errorWait, CURL_POLL_OUT, CURL_CSELECT_ERR);
    }
}

void HttpClient::Impl::arm(const std::shared_ptr<Socket>& socket, WaitType type, uint64_t Socket::*slot,
                           int maskBit, int eventBit)
{
    uint64_t id = ++nextWait;
    (*socket).*slot = id;
    socket->socket.async_wait(type, [weak = weak_from_this(), socket, slot, id, maskBit,
                                     eventBit](const boost::system::error_code& ec) {
        if ((*socket).*slot != id) {
            return;  // cancelled or superseded
        }
        (*socket).*slot = 0;
        if (ec) {
            return;
        }
        std::shared_ptr<Impl> self = weak.lock();
        if (!self || self->multi == nullptr || (socket->curlMask & maskBit) == 0) {
            return;
        }
        int running = 0;
        curl_multi_socket_action(self->multi, socket->descriptor, eventBit, &running);
        self->processMessages();
        auto it = self->sockets.find(socket->descriptor);
        if (self->multi != nullptr && it != self->sockets.end() && it->second == socket) {
            self->watch(socket);
        }
    });
}

int HttpClient::Impl::onTimer(CURLM*, long timeoutMs, void* data)
{
    auto* self = static_cast<Impl*>(data);
    // curl asks for a new time-out many times per transfer. Re-arming the
    // loop's timer costs a system call each time, so a time-out that is due
    // at once is posted instead, and a timer already due no later than asked
    // is kept: curl takes an early call and names its next time-out again.
    if (timeoutMs < 0) {
        if (self->timerArmed) {
            self->timerArmed = false;
            self->timer.cancel();
        }
        return 0;
    }
    if (timeoutMs == 0) {
        if (!self->duePosted) {
            self->duePosted = true;
            // Even a time-out of 0 runs from the loop: curl must not be re-entered here.
            asio::post(self->loop, [weak = self->weak_from_this()] {
                if (std::shared_ptr<Impl> self = weak.lock()) {
                    self->duePosted = false;
                    self->onTimeout();
                }
            });
        }
        return 0;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    if (self->timerArmed && self->timer.expiry() <= due)
        return 0;
    self->timerArmed = true;
    self->timer.expires_at(due);
    self->timer.async_wait([weak = self->weak_from_this()](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        if (std::shared_ptr<Impl> self = weak.lock()) {
            self->timerArmed = false;
            self->onTimeout();
        }
    });
    return 0;
}

void HttpClient::Impl::onTimeout()
{
    if (multi == nullptr) {
        return;
    }
    int running = 0;
    curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
    processMessages();
}

curl_socket_t HttpClient::Impl::openSocket(void* data, curlsocktype purpose, curl_sockaddr* address)
{
    auto* transfer = static_cast<Transfer*>(data);
    Impl* self = transfer->core_.get();
    // The address actually to be connected, after redirects and name lookup.
    if (purpose == CURLSOCKTYPE_IPCXN && fetch::reachesOwnListener(&address->addr)) {
        transfer->refuse(fetch::ownListenerRefusal(transfer->effectiveUrl()));
        return CURL_SOCKET_BAD;
    }
    // Close-on-exec, so hook commands started meanwhile never inherit a connection.
    int descriptor = ::socket(address->family, SOCK_STREAM | SOCK_CLOEXEC, address->protocol);
    if (descriptor < 0) {
        return CURL_SOCKET_BAD;
    }
    // A stale borrowed entry under the same number lets go before the number
    // is watched again.
    if (auto it = self->sockets.find(descriptor); it != self->sockets.end()) {
        it->second->cancelWaits();
        it->second->drop();
        self->sockets.erase(it);
    }
    auto socket = std::make_shared<Socket>(self->loop);
    boost::system::error_code ec;
    socket->socket.assign(Protocol(address->family, address->protocol), descriptor, ec);
    if (ec) {
        ::close(descriptor);
        return CURL_SOCKET_BAD;
    }
    socket->descriptor = descriptor;
    socket->createdHere = true;
    self->sockets[descriptor] = socket;
    return descriptor;
}

// Through a proxy the connection goes to the proxy, which would pass the
// request on: the URL of each request (redirects included) is judged by what
// it names.
int HttpClient::Impl::beforeRequest(void* data, char*, char*, int, int)
{
    auto* transfer = static_cast<Transfer*>(data);
    const std::string url = transfer->effectiveUrl();
    if (!fetch::urlNamesOwnListener(url))
        return CURL_PREREQFUNC_OK;
    transfer->refuse(fetch::ownListenerRefusal(url));
    return CURL_PREREQFUNC_ABORT;
}

int HttpClient::Impl::closeSocket(void* data, curl_socket_t descriptor)
{
    auto* self = static_cast<Impl*>(data);
    auto it = self->sockets.find(descriptor);
    if (it == self->sockets.end()) {
        return ::close(descriptor);
    }
    std::shared_ptr<Socket> socket = std::move(it->second);
    self->sockets.erase(it);
    socket->cancelWaits();
    bool borrowed = !socket->createdHere;
    socket->drop();
    if (borrowed) {
        ::close(descriptor);
    }
    return 0;
}

void HttpClient::Impl::processMessages()
{
    // The multi handle is read afresh each time: onFinished may start,
    // cancel or destroy transfers, or shut the client down.
    while (multi != nullptr) {
        int left = 0;
        CURLMsg* message = curl_multi_info_read(multi, &left);
        if (message == nullptr) {
            break;
        }
        if (message->msg != CURLMSG_DONE) {
            continue;
        }
        CURL* easy = message->easy_handle;
        auto code = static_cast<int>(message->data.result);
        char* privateData = nullptr;
        curl_easy_getinfo(easy, CURLINFO_PRIVATE, &privateData);
        curl_multi_remove_handle(multi, easy);
        auto* transfer = reinterpret_cast<Transfer*>(privateData);
        if (transfer == nullptr) {
            continue;
        }
        transfer->added_ = false;
        if (transfer->cancelled_) {
            continue;
        }
        std::shared_ptr<Transfer> hold = transfer->shared_from_this();
        hold->onFinished(code);
    }
}

void HttpClient::Impl::shutdown()
{
    if (multi == nullptr) {
        return;
    }
    timer.cancel();
    // Spare handles hold the share handle, which must be free to go.
    for (CURL* easy : spareHandles)
        curl_easy_cleanup(easy);
    spareHandles.clear();
    // curl closes its connections through closeSocket here; the map is intact.
    curl_multi_cleanup(multi);
    multi = nullptr;
    if (curl_share_cleanup(share) != CURLSHE_OK) {
        // Transfers not yet destroyed still hold it; freed with the last of them.
        retiredShare = share;
    }
    share = nullptr;
    for (auto& [descriptor, socket] : sockets) {
        socket->cancelWaits();
        socket->drop();
    }
    sockets.clear();
}

HttpClient::HttpClient(asio::io_context& loop, std::shared_ptr<const Options> globalOptions)
    : impl_(std::make_shared<Impl>(loop, std::move(globalOptions)))
{
    Impl& core = *impl_;
    core.multi = curl_multi_init();
    core.share = curl_share_init();
    if (core.multi == nullptr || core.share == nullptr) {
        curl_multi_cleanup(core.multi);
        curl_share_cleanup(core.share);
        core.multi = nullptr;
        core.share = nullptr;
        throwError(ErrorCode::Generic, "curl_multi_init failed");
    }
    curl_multi_setopt(core.multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(core.multi, CURLMOPT_SOCKETDATA, &core);
    curl_multi_setopt(core.multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(core.multi, CURLMOPT_TIMERDATA, &core);
    curl_multi_setopt(core.multi, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
    curl_multi_setopt(core.multi, CURLMOPT_MAXCONNECTS, 256L);
    curl_share_setopt(core.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    curl_share_setopt(core.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(core.share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    applyOptions();
    core.overallLimit.last = RateLimiter::steadyNow();
}

HttpClient::HttpClient(Engine& engine) : HttpClient(engine.ioContext(), engine.options()) {}

HttpClient::~HttpClient()
{
    shutdown();
}

void HttpClient::add(Transfer& transfer)
{
    CURL* easy = transfer.handle_;
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::openSocket);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Impl::beforeRequest);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::closeSocket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, impl_.get());
    if (impl_->multi == nullptr || curl_multi_add_handle(impl_->multi, easy) != CURLM_OK) {
        throwError(ErrorCode::Generic, "curl_multi_add_handle failed");
    }
    transfer.added_ = true;
    transfer.paused_ = false;
    transfer.cancelled_ = false;
}

void HttpClient::applyOptions()
{
    impl_->overallLimit.setRate(impl_->globalOptions->getInt(overallLimitOption));
}

void HttpClient::configure(Transfer& transfer, const Options& options, const std::string& url,
                           const std::string& originUrl, const UriParts* parsedUrl)
{
    fetch::configureHandle(transfer.handle(), shareHandle(), impl_->cookieImportKey, options, url, originUrl,
                           [&transfer](const std::string& line) { transfer.addHeader(line); }, parsedUrl,
                           &transfer.checks_);
    // curl writes the cookie jar when it frees the handle, not when it resets it.
    transfer.reusable_ = options.isEmpty("save-cookies");
}

const std::string& HttpClient::cookieImportKey() const { return impl_->cookieImportKey; }

RateLimiter& HttpClient::overallLimit() { return impl_->overallLimit; }

HostRegistry& HttpClient::hostRegistry() { return impl_->hostRegistry; }

void HttpClient::shutdown()
{
    impl_->shutdown();
}

asio::io_context& HttpClient::ioContext() const
{
    return impl_->loop;
}

void* HttpClient::multiHandle() const
{
    return impl_->multi;
}

void* HttpClient::shareHandle() const
{
    return impl_->share;
}

size_t HttpClient::socketCount() const
{
    return impl_->sockets.size();
}

asio::io_context& HttpClient::loopOf(Impl& core)
{
    return core.loop;
}

void* HttpClient::takeHandle(Impl& core)
{
    return core.takeHandle();
}

void HttpClient::giveBack(Impl& core, void* easy, bool reusable)
{
    core.giveBack(static_cast<CURL*>(easy), reusable);
}

size_t HttpClient::spareHandles() const
{
    return impl_->spareHandles.size();
}

void HttpClient::removeHandle(Impl& core, void* easy)
{
    if (core.multi != nullptr) {
        curl_multi_remove_handle(core.multi, easy);
    }
}

}  // namespace tulvo::http
