// One coroutine per TCP connection, requests handled strictly in turn; a
// WebSocket session keeps one outgoing queue with at most one write in
// flight. Everything runs on the engine's event loop, so nothing is locked.
#include "rpc/server.h"

#include <utility>  // before awaitable.hpp, which uses std::exchange

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "engine/engine.h"
#include "fetch/own_listeners.h"
#include "rpc/dispatcher.h"
#include "rpc/xml_rpc.h"

namespace tulvo::rpc {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto requestTime = std::chrono::seconds(120);
constexpr auto writeTime = std::chrono::seconds(120);
constexpr auto lingerTime = std::chrono::seconds(5);
constexpr auto handshakeTime = std::chrono::seconds(30);
// A WebSocket silent for the request time is pinged, and closed when the
// pong does not come within as long again.
constexpr auto socketIdleTime = 2 * requestTime;
// Requests and answers of this size leave much freed memory behind them:
// it goes back to the system once the RPC work is done.
constexpr size_t largeMessage = 256 * 1024;
// How long the RPC work must have been done before that: trimming walks the
// whole heap under the allocator's lock, and the loop would wait for it.
constexpr auto trimDelay = std::chrono::milliseconds(200);
// How long the shutdown waits for answers still being written: long enough
// for any client that reads, short enough that one that does not cannot keep
// the program from ending.
constexpr auto flushTime = std::chrono::seconds(15);
// A WebSocket whose answers back up past its share and none of them goes
// out for this long is closed: its client does not read. As long again is
// left for the message in flight and the close frame, should it read again.
constexpr auto stuckTime = flushTime;
constexpr uint32_t headerLimit = 8192;
// Waits after a failed accept, from the first to the last, doubling.
constexpr auto acceptRetryFirst = std::chrono::milliseconds(50);
constexpr auto acceptRetryLast = std::chrono::milliseconds(1000);
// How long accepting waits for room before it tries to make some again.
constexpr auto roomWait = std::chrono::seconds(1);
// Descriptor shortage is logged at most this often.
constexpr auto shortageLogInterval = std::chrono::seconds(60);

// RPC connections may take half of the process's descriptors: the rest stay
// for downloads, files and the state database, whatever clients do.
size_t connectionBudget()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 4096;
    return std::max<size_t>(16, static_cast<size_t>(limit.rlim_cur) / 2);
}
constexpr std::string_view tooLargeText = "Request too large; see --rpc-max-request-size.";
// The header limit is fixed: the answer names it.
const std::string headerTooLargeText = fmt::format("Request header too large: at most {} bytes.", headerLimit);
// A session whose client stops reading is closed once this much waits. Bytes,
// not messages: pausing thousands of downloads at once queues thousands of
// small notifications on a healthy session.
constexpr size_t maxQueuedBytes = 64 * 1024 * 1024;
// Answers and notifications waiting to be sent, of all connections together.
// Past it, long batches wait; each WebSocket may hold its share of it before
// its requests wait unread.
constexpr size_t outputBudget = 32 * 1024 * 1024;
// Request text a WebSocket may have read and not yet had answered: one large
// request, or many small ones, before the next wait unread.
constexpr size_t readAhead = 256 * 1024;
// The most a WebSocket takes from the kernel at a time: a large message is
// unmasked, checked and copied piece by piece, each a turn of its own, so
// that many sessions sending large messages at once hold the loop no longer
// than one piece each before another client is served.
constexpr size_t readPiece = 64 * 1024;

// Whether the kernel's unsent bytes for the socket changed since they were
// last looked at (last: -1 before the first look). A client reading slowly
// drains the kernel's buffers long before there is room for the next write.
bool kernelQueueMoved(int fd, int& last)
{
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) != 0)
        return false;
    const bool moved = last >= 0 && unsent != last;
    last = unsent;
    return moved;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

// Completes with the value handed to the callback, whenever that happens;
// resumption always goes through the event loop, never from inside the call.
template <typename Value, typename Start>
asio::awaitable<Value> awaitCallback(Start start)
{
    auto initiate = [start = std::move(start)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        start([shared, executor](Value value) {
            asio::post(executor, [shared, value = std::move(value)]() mutable {
                (*shared)(std::move(value));
            });
        });
    };
    Value value = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Value)>(
        std::move(initiate), asio::use_awaitable);
    co_return value;
}

// localhost, 127.0.0.0/8 or ::1 (also IPv4-mapped): a name no outside party
// can point anywhere else.
bool isLoopbackHost(std::string_view host)
{
    if (iequals(host, "localhost"))
        return true;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec)
        return false;
    if (address.is_v4())
        return address.to_v4().to_bytes()[0] == 127;
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes()[0] == 127;
    return v6.is_loopback();
}

// The host of an authority ("host", "host:port", "[v6]:port"), without
// brackets; nothing when it is not one.
std::optional<std::string_view> authorityHost(std::string_view authority)
{
    std::string_view host;
    std::string_view rest;
    if (authority.starts_with('[')) {
        const size_t end = authority.find(']');
        if (end == std::string_view::npos)
            return std::nullopt;
        host = authority.substr(1, end - 1);
        rest = authority.substr(end + 1);
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    if (!rest.empty()) {
        if (rest.size() < 2 || rest[0] != ':'
            || rest.substr(1).find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
    }
    if (host.empty() || host.find_first_of("@/?#\\ ") != std::string_view::npos)
        return std::nullopt;
    return host;
}

// Whether an Origin or Referer value names this machine. Read as a URL: the
// user information before an "@" is no part of the host, so
// "http://127.0.0.1:1@evil.example" names evil.example. A browser ends the
// authority at a backslash too ("http://evil.example\@127.0.0.1" names
// evil.example), and other readers do not: one in the authority names no
// machine for sure.
bool isLocalOrigin(std::string_view origin)
{
    const size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos)
        return false;
    std::string_view authority = origin.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('\\') != std::string_view::npos)
        return false;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    const std::optional<std::string_view> host = authorityHost(authority);
    return host && isLoopbackHost(*host);
}

// GET /jsonrpc?method=...&id=...&params=<base64 JSON> as a request text.
std::string queryToRequest(std::string_view target)
{
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    const size_t question = target.find('?');
    if (question != std::string_view::npos) {
        for (const auto& piece : split(target.substr(question + 1), '&')) {
            const size_t equals = piece.find('=');
            const std::string key = piece.substr(0, equals);
            const std::string value =
                equals == std::string::npos ? std::string() : percentDecode(piece.substr(equals + 1));
            if (key == "id") {
                request["id"] = value;
            } else if (key == "method") {
                request["method"] = value;
            } else if (key == "params") {
                const auto decoded = base64Decode(value).value_or(std::string());
                if (auto params = parseJson(decoded))
                    request["params"] = std::move(*params);
                else
                    request.erase("params");
            }
        }
    }
    return serializeJson(request);
}

// The 413 answer (431 for the header), then a half-close and a short drain
// so the client reads the answer instead of a reset while it is still
// sending.
asio::awaitable<void> rejectTooLarge(beast::tcp_stream& stream, bool header = false)
{
    Response response{header ? http::status::request_header_fields_too_large : http::status::payload_too_large, 11};
    response.set(http::field::connection, "close");
    response.body() = header ? headerTooLargeText : std::string(tooLargeText);
    response.prepare_payload();
    boost::system::error_code ec;
    stream.expires_after(writeTime);
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec)
        co_return;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(lingerTime);
    char drain[65536];
    while (!ec)
        co_await stream.async_read_some(asio::buffer(drain),
                                        asio::redirect_error(asio::use_awaitable, ec));
}

// A TCP stream that gives first the bytes read past the upgrade request: a
// client may send its first frames in the same write as the request. It
// reads at most a piece at a time, and notes when bytes last went out, so
// that a client that reads a large message slowly is told from one that
// reads nothing.
class ReadAhead {
public:
    using executor_type = beast::tcp_stream::executor_type;
    using next_layer_type = beast::tcp_stream;

    ReadAhead(beast::tcp_stream&& stream, std::string ahead)
        : stream_(std::move(stream)), ahead_(std::move(ahead)), wrote_(std::make_shared<Clock::time_point>())
    {
    }

    executor_type get_executor() noexcept { return stream_.get_executor(); }
    beast::tcp_stream& next_layer() noexcept { return stream_; }
    const beast::tcp_stream& next_layer() const noexcept { return stream_; }

    template <typename Buffers, typename Token>
    auto async_read_some(const Buffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this](auto handler, const Buffers& into) {
                if (ahead_.empty()) {
                    stream_.async_read_some(beast::buffers_prefix(readPiece, into), std::move(handler));
                    return;
                }
                const size_t n = asio::buffer_copy(into, asio::buffer(ahead_) + taken_);
                taken_ += n;
                if (taken_ == ahead_.size()) {
                    std::string().swap(ahead_);
                    taken_ = 0;
                }
                // Never from inside the call.
                auto executor = asio::get_associated_executor(handler, stream_.get_executor());
                asio::post(executor, [handler = std::move(handler), n]() mutable {
                    std::move(handler)(boost::system::error_code(), n);
                });
            },
            token, buffers);
    }

    template <typename Buffers, typename Token>
    auto async_write_some(const Buffers& buffers, Token&& token)
    {
        return asio::async_initiate<Token, void(boost::system::error_code, size_t)>(
            [this](auto handler, const Buffers& from) {
                // The time is shared: the write may end after the stream.
                stream_.async_write_some(from, [wrote = wrote_, handler = std::move(handler)](
                                                   boost::system::error_code ec, size_t n) mutable {
                    if (n > 0)
                        *wrote = Clock::now();
                    std::move(handler)(ec, n);
                });
            },
            token, buffers);
    }

    // When bytes last went out (the epoch before any did).
    Clock::time_point lastWrite() const { return *wrote_; }

private:
    beast::tcp_stream stream_;
    std::string ahead_;
    size_t taken_ = 0;
    std::shared_ptr<Clock::time_point> wrote_;
};

// The WebSocket stream's closing handshake ends with the TCP stream's.
[[maybe_unused]] void teardown(beast::role_type role, ReadAhead& stream, boost::system::error_code& ec)
{
    using websocket::teardown;
    teardown(role, stream.next_layer(), ec);
}

template <typename Handler>
void async_teardown(beast::role_type role, ReadAhead& stream, Handler&& handler)
{
    using websocket::async_teardown;
    async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace

// A connection's place in the connection budget, held until its descriptor
// is closed: a connection whose coroutine is still winding down, or whose
// session object late answers still hold, no longer counts once its socket is.
class Slot {
public:
    Slot() = default;
    explicit Slot(const std::shared_ptr<Server::State>& state);
    Slot(Slot&& other) noexcept : state_(std::move(other.state_)) { other.state_.reset(); }
    Slot& operator=(Slot&& other) noexcept
    {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
            other.state_.reset();
        }
        return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    void release();

private:
    std::weak_ptr<Server::State> state_;
};

// One WebSocket session: its stream and the texts waiting to go out.
class Socket : public std::enable_shared_from_this<Socket> {
public:
    Socket(beast::tcp_stream&& stream, std::string ahead, Slot slot, std::function<void(int64_t)> accounted)
        : stream(std::move(stream), std::move(ahead)), gate(this->stream.get_executor()),
          flushed_(this->stream.get_executor()), slot_(std::move(slot)), accounted_(std::move(accounted))
    {
        gate.expires_at(Clock::time_point::max());
    }

    void send(std::string text)
    {
        if (closed)
            return;
        account(static_cast<int64_t>(text.size()));
        if (queue.empty())
            lastProgress = Clock::now();
        queue.push_back(std::move(text));
        if (queuedBytes > maxQueuedBytes) {
            stopUnread(Clock::duration(stuckTime));
            return;
        }
        if (queue.size() == 1)
            asio::co_spawn(stream.get_executor(), writeLoop(shared_from_this()), asio::detached);
    }

    // Texts queued or being written.
    bool busy() const { return !queue.empty(); }
    bool isClosed() const { return closed; }
    // Closed for new texts, its connection still open for the last ones.
    bool lingering() const { return closed && !socketClosed; }
    size_t queued() const { return queuedBytes; }

    // Makes room for a new client: the close frame says why (1008, policy)
    // and the connection closes with it, so that its descriptor is free at
    // once whether the client answers or not. One with answers still going
    // out is not reading them: it is cut off without a word.
    void evict()
    {
        if (closed || busy()) {
            close();
            return;
        }
        closed = true;  // nothing more is queued
        // The frame goes to the kernel as the close starts (the stream is
        // idle); closing the socket then ends the wait for the client's.
        stream.async_close(websocket::close_code::policy_error,
                           [self = shared_from_this()](const boost::system::error_code&) {});
        close();
    }

    // A client that has read nothing for long: what waits is dropped at
    // once, and once the message being written has gone (should it read
    // again) the close frame says why (1008); the connection then ends with
    // the closing handshake, what the client still sends read and dropped,
    // so that it sees no reset. A message still unfinished after `grace`
    // cannot be followed by a frame: the connection is closed then. The
    // session is closed once, whoever finds first that it does not read.
    static asio::awaitable<void> closeUnread(std::shared_ptr<Socket> self, Clock::duration grace)
    {
        if (self->closing_ || self->socketClosed)
            co_return;
        self->closing_ = true;
        log::info("RPC: closing a WebSocket session that does not read its messages");
        self->closed = true;
        self->dropWaiting();
        const auto deadline = Clock::now() + grace;
        while (self->busy() && !self->socketClosed && Clock::now() < deadline) {
            self->flushed_.expires_at(deadline);  // the writer wakes it when done
            boost::system::error_code ec;
            co_await self->flushed_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        if (!self->busy() && !self->socketClosed) {
            self->stream.set_option(websocket::stream_base::timeout{stuckTime, socketIdleTime, true});
            boost::system::error_code ec;
            const websocket::close_reason reason(websocket::close_code::policy_error, "not reading its messages");
            co_await self->stream.async_close(reason, asio::redirect_error(asio::use_awaitable, ec));
        }
        self->close();
    }

    // Starts closeUnread from outside the session's reader, which waits
    // until it is done.
    void stopUnread(Clock::duration grace)
    {
        if (closing_ || socketClosed)
            return;
        asio::co_spawn(stream.get_executor(), closeUnread(shared_from_this(), grace), asio::detached);
        wake();
    }

    // Being closed for not reading, and not yet closed.
    bool closingUnread() const { return closing_ && !socketClosed; }

    // Ends the session: pending reads and writes fail; the writer drops the
    // queue when its write fails (the front text is still in use until then).
    void close()
    {
        closed = true;
        socketClosed = true;
        boost::system::error_code ec;
        beast::get_lowest_layer(stream).socket().close(ec);
        slot_.release();
        open_.reset();
        wake();
    }

    // Expires once the session is closed: its requests still waiting for
    // their turn are dropped.
    std::weak_ptr<const void> token() const { return open_; }

    // Lets the reader, waiting at its gate, look again.
    void wake()
    {
        gate.cancel();
        flushed_.cancel();
    }

    websocket::stream<ReadAhead> stream;
    // Where the reader waits while it may not read; cancelled on a change.
    asio::steady_timer gate;
    // Called when the queue has emptied, written or dropped.
    std::function<void()> drained;
    // When the client last sent a frame (a message, a ping or pong, a close),
    // and whether it sent any since the handshake.
    Clock::time_point lastHeard = Clock::now();
    bool spoke = false;
    // When a text last went out, or the queue last began to fill.
    Clock::time_point lastProgress = Clock::now();

    // ... or any byte of one went out, to the kernel or from it: a client
    // that reads a large message slowly still reads, though the kernel's
    // buffers (megabytes each way) may take minutes to make room for the
    // next write. What the kernel has yet to send is looked at on each call.
    Clock::time_point progress()
    {
        auto& socket = beast::get_lowest_layer(stream).socket();
        if (socket.is_open() && kernelQueueMoved(socket.native_handle(), unsent_))
            unsentMoved_ = Clock::now();
        return std::max({lastProgress, stream.next_layer().lastWrite(), unsentMoved_});
    }
    // Request text read and not yet answered.
    size_t unansweredBytes = 0;

private:
    void account(int64_t bytes)
    {
        queuedBytes = static_cast<size_t>(static_cast<int64_t>(queuedBytes) + bytes);
        if (accounted_)
            accounted_(bytes);
    }

    // Everything queued but the text being written.
    void dropWaiting()
    {
        if (queue.size() <= 1)
            return;
        int64_t dropped = 0;
        for (auto it = std::next(queue.begin()); it != queue.end(); ++it)
            dropped += static_cast<int64_t>(it->size());
        queue.erase(std::next(queue.begin()), queue.end());
        account(-dropped);
    }

    static asio::awaitable<void> writeLoop(std::shared_ptr<Socket> self)
    {
        while (!self->queue.empty()) {
            boost::system::error_code ec;
            co_await self->stream.async_write(asio::buffer(self->queue.front()),
                                              asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
                self->queue.clear();
                self->account(-static_cast<int64_t>(self->queuedBytes));
                break;
            }
            const size_t written = self->queue.front().size();
            self->lastProgress = Clock::now();
            self->queue.pop_front();
            self->account(-static_cast<int64_t>(written));
            self->wake();
        }
        self->wake();
        if (self->drained)
            self->drained();
    }

    std::deque<std::string> queue;  // the front one is being written
    size_t queuedBytes = 0;
    bool closed = false;
    bool socketClosed = false;
    bool closing_ = false;  // closeUnread has begun
    // The kernel's unsent bytes when progress last looked (none yet), and
    // when they last changed.
    int unsent_ = -1;
    Clock::time_point unsentMoved_{};
    // Where closeUnread waits for the message in flight.
    asio::steady_timer flushed_;
    Slot slot_;
    std::function<void(int64_t)> accounted_;
    std::shared_ptr<const void> open_ = std::make_shared<char>();
};

struct Server::State : std::enable_shared_from_this<Server::State> {
    State(Engine& engine, Dispatcher& dispatcher) : engine(engine), dispatcher(dispatcher) {}

    Engine& engine;
    Dispatcher& dispatcher;
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    std::vector<tcp::endpoint> ownEndpoints;  // registered as this process's own
    std::set<std::shared_ptr<Socket>> sessions;
    bool stopped = false;
    // Requests read whose answer is not yet written (HTTP) or queued (WebSocket).
    size_t unanswered = 0;
    // Set while the engine's shutdown waits for the answers still owed.
    std::function<void()> release;
    std::optional<asio::steady_timer> flushTimer;
    // Open TCP connections (HTTP and WebSocket) and how many may be open.
    size_t connections = 0;
    size_t budget = connectionBudget();
    // Where accepting waits for a connection to close while the budget is
    // used up.
    std::vector<asio::steady_timer*> roomWaiters;
    // Connections waiting for (the rest of) a request, by the order in
    // which that wait began: the first is the one idle the longest.
    struct Idle {
        beast::tcp_stream* stream;
        Slot* slot;
        Clock::time_point since;
        bool served;  // the connection has had a request answered
    };
    std::map<uint64_t, Idle> waiting;
    uint64_t nextWaiting = 0;
    // HTTP connections writing an answer, and when a piece of it last went.
    struct Writer {
        beast::tcp_stream* stream;
        Clock::time_point progress;
        int unsent = -1;  // the kernel's unsent bytes when last looked at
    };
    std::map<uint64_t, Writer> writers;
    uint64_t nextWriter = 0;
    std::chrono::steady_clock::time_point lastShortageLog{};
    // Answers and notifications handed to connections and not yet sent.
    size_t output = 0;
    // Looks for sessions whose answers went nowhere while work waits for room.
    std::optional<asio::steady_timer> pressureTimer;
    // Gives freed memory back once the work is done.
    std::optional<asio::steady_timer> trimTimer;

    // With the budget used up (or descriptors short), the connection idle
    // the longest makes room for a new one: an HTTP connection waiting for a
    // request, or a WebSocket that has sent nothing. A client that opens
    // connections and sends nothing must not lock everybody else out, nor
    // push out the clients that talk: one that has never sent anything since
    // it connected goes before one that has.
    bool closeLongestIdle()
    {
        // One already being closed for not reading goes first: it only waits
        // for a client that may read again.
        for (const auto& session : sessions) {
            if (session->lingering()) {
                session->close();
                return true;
            }
        }
        using Quiet = std::pair<bool, Clock::time_point>;  // spoke, quiet since
        std::shared_ptr<Socket> quietest;
        for (const auto& session : sessions)
            if (!session->isClosed()
                && (!quietest
                    || Quiet{session->spoke, session->lastHeard} < Quiet{quietest->spoke, quietest->lastHeard}))
                quietest = session;
        auto oldest = waiting.end();
        for (auto it = waiting.begin(); it != waiting.end(); ++it)
            if (oldest == waiting.end() || Quiet{it->second.served, it->second.since}
                                               < Quiet{oldest->second.served, oldest->second.since})
                oldest = it;
        if (oldest != waiting.end()
            && (!quietest
                || Quiet{oldest->second.served, oldest->second.since} <= Quiet{quietest->spoke, quietest->lastHeard})) {
            oldest->second.stream->close();  // its pending read ends, and so does its coroutine
            oldest->second.slot->release();
            waiting.erase(oldest);
            return true;
        }
        if (!quietest)
            return false;
        quietest->evict();
        return true;
    }

    template <typename... Args>
    void logShortage(fmt::format_string<Args...> format, Args&&... args)
    {
        const auto now = std::chrono::steady_clock::now();
        if (lastShortageLog != std::chrono::steady_clock::time_point{} && now - lastShortageLog < shortageLogInterval)
            return;
        lastShortageLog = now;
        log::warn(format, std::forward<Args>(args)...);
    }

    // A connection's descriptor was closed: accepting may go on.
    void roomFreed()
    {
        --connections;
        for (asio::steady_timer* waiter : roomWaiters)
            waiter->cancel();
    }

    // The answers waiting to be sent grew or shrank by `bytes`; work held
    // back for them may go on once they shrink.
    void accountOutput(int64_t bytes)
    {
        output = static_cast<size_t>(static_cast<int64_t>(output) + bytes);
        if (bytes < 0) {
            freed(static_cast<size_t>(-bytes));
            dispatcher.outputDrained();
        }
    }

    // A large batch leaves its many small blocks scattered through the heap,
    // where glibc keeps them; trimming returns every free page. It waits
    // until the RPC work has been done for a while, so that it runs once
    // after a burst of large messages and not in the middle of one.
    void freed(size_t bytes)
    {
        if (bytes < largeMessage || trimTimer)
            return;
        trimTimer.emplace(engine.ioContext());
        trimTimer->expires_after(trimDelay);
        trimTimer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self)
                return;
            self->trimTimer.reset();
            if (ec || self->stopped)
                return;
            if (self->unanswered > 0 || self->output > 0 || !self->dispatcher.idle()) {
                self->freed(largeMessage);
                return;
            }
            malloc_trim(0);
        });
    }

    // A long batch may add to the answers waiting while they stay within
    // the budget, or when nothing else waits (it must come to an end).
    // Sessions on their way out for not reading have given back all but the
    // message in flight, which they keep for their last chance to read.
    bool outputMayGrow(size_t answerBytes)
    {
        if (output == 0 || output + answerBytes < outputBudget)
            return true;
        watchPressure();
        return false;
    }

    // While work waits for room, a session none of whose answers went out
    // for the stuck time is closed, whatever its share: it holds what others
    // need, and its client does not read. So is an HTTP connection none of
    // whose answer went out for as long.
    void watchPressure()
    {
        if (pressureTimer)
            return;
        pressureTimer.emplace(engine.ioContext());
        pressureTimer->expires_after(std::chrono::seconds(1));
        pressureTimer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self)
                return;
            self->pressureTimer.reset();
            if (ec || self->stopped || !self->dispatcher.waitingForOutput())
                return;
            const auto now = Clock::now();
            const auto copy = self->sessions;
            for (const auto& session : copy) {
                if (!session->isClosed() && session->busy() && now - session->progress() >= stuckTime)
                    session->stopUnread(Clock::duration(stuckTime));
            }
            for (auto& entry : self->writers) {
                Writer& writer = entry.second;
                if (writer.progress == Clock::time_point::max())
                    continue;
                if (kernelQueueMoved(writer.stream->socket().native_handle(), writer.unsent))
                    writer.progress = now;
                if (now - writer.progress < stuckTime)
                    continue;
                log::info("RPC: closing an HTTP connection that does not read its answer");
                boost::system::error_code ignored;
                writer.stream->socket().close(ignored);  // its write fails, and the connection ends
                writer.progress = Clock::time_point::max();
            }
            self->watchPressure();
        });
    }

    // Registers an HTTP connection while it writes an answer.
    struct Writing {
        Writing(State& state, beast::tcp_stream& stream) : state(state), key(state.nextWriter++)
        {
            state.writers.emplace(key, Writer{&stream, Clock::now()});
        }
        Writing(const Writing&) = delete;
        Writing& operator=(const Writing&) = delete;
        ~Writing() { state.writers.erase(key); }

        void progressed()
        {
            auto it = state.writers.find(key);
            if (it != state.writers.end() && it->second.progress != Clock::time_point::max())
                it->second.progress = Clock::now();
        }

        State& state;
        const uint64_t key;
    };

    // What one WebSocket may have waiting before its requests wait unread.
    size_t share() const { return outputBudget / std::max<size_t>(1, sessions.size()); }

    // Registers a connection while it waits for a request.
    struct Waiting {
        Waiting(State& state, beast::tcp_stream& stream, Slot& slot, bool served)
            : state(state), key(state.nextWaiting++)
        {
            state.waiting.emplace(key, Idle{&stream, &slot, Clock::now(), served});
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        ~Waiting() { state.waiting.erase(key); }

        State& state;
        const uint64_t key;
    };

    bool owesAnswers() const
    {
        if (unanswered > 0)
            return true;
        for (const auto& session : sessions)
            if (session->busy())
                return true;
        return false;
    }

    // The engine's shutdown hold: the loop runs on until every answer owed
    // at that moment, and any owed since, has been written, or the time is up.
    void holdShutdown(std::function<void()> proceed)
    {
        if (stopped || !owesAnswers()) {
            proceed();
            return;
        }
        release = std::move(proceed);
        flushTimer.emplace(engine.ioContext());
        flushTimer->expires_after(flushTime);
        flushTimer->async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (ec || !self || !self->release)
                return;
            log::warn("RPC: shutting down with answers not yet written");
            self->releaseShutdown();
        });
    }

    void releaseShutdown()
    {
        std::function<void()> proceed = std::move(release);
        release = nullptr;
        if (flushTimer)
            flushTimer->cancel();
        proceed();
    }

    // After an answer went out or a session's queue emptied.
    void answered()
    {
        if (release && !owesAnswers())
            releaseShutdown();
    }

    const Options& options() const { return *engine.options(); }

    void commonHeaders(const Request& request, Response& response) const
    {
        response.set(http::field::server, "tulvex");
        if (options().getBool("rpc-allow-origin-all"))
            response.set(http::field::access_control_allow_origin, "*");
        response.keep_alive(request.keep_alive());
    }

    // A page of another site whose name was made to resolve to loopback
    // (DNS rebinding) counts as same-origin to the browser, which sends no
    // Origin on its GETs; its Host header still carries the other site's
    // name. Without rpc-listen-all the port is reached only by a loopback
    // name or address; a request without Host (HTTP/1.0 scripts) is no
    // browser's, one with two is no valid request.
    bool hostAllowed(const Request& request) const
    {
        if (options().getBool("rpc-listen-all"))
            return true;
        const auto [field, end] = request.equal_range(http::field::host);
        if (field == end)
            return true;
        if (std::next(field) != end)
            return false;
        const std::optional<std::string_view> host =
            authorityHost(std::string_view(field->value().data(), field->value().size()));
        return host && isLoopbackHost(*host);
    }

    // Only pages served from this machine may drive the engine, unless every
    // origin is allowed. Browsers say where a request comes from in
    // Sec-Fetch-Site (modern ones, on every request), Origin (POST and
    // WebSocket) and Referer (also on the plain GETs an <img> sends, which
    // carry no Origin); any of them naming another site refuses the request.
    // Clients that send none of them (curl, scripts, native front ends) are
    // served.
    bool requestAllowed(const Request& request) const
    {
        if (!hostAllowed(request))
            return false;
        if (options().getBool("rpc-allow-origin-all"))
            return true;
        const auto site = request.find("Sec-Fetch-Site");
        if (site != request.end()
            && (beast::iequals(site->value(), "cross-site") || beast::iequals(site->value(), "same-site")))
            return false;
        // Of two, a reader may take either: no browser sends two.
        for (const http::field field : {http::field::origin, http::field::referer}) {
            const auto [value, end] = request.equal_range(field);
            if (value == end)
                continue;
            if (std::next(value) != end
                || !isLocalOrigin(std::string_view(value->value().data(), value->value().size())))
                return false;
        }
        return true;
    }

    static void preflight(const Request& request, Response& response)
    {
        response.set(http::field::access_control_allow_methods, "POST, GET, OPTIONS");
        const auto asked = request.find(http::field::access_control_request_headers);
        response.set(http::field::access_control_allow_headers,
                     asked == request.end() ? beast::string_view() : asked->value());
        response.set(http::field::access_control_max_age, "1728000");
    }

    // Temporaries are kept out of co_await expressions throughout: g++ 12
    // destroys some of them twice.
    asio::awaitable<std::string> dispatch(std::string text, Dispatcher::Channel channel)
    {
        auto start = [self = shared_from_this(), text = std::move(text), channel](
                         std::function<void(std::string)> done) mutable {
            self->dispatcher.handle(std::move(text), std::move(done), channel);
        };
        std::string reply = co_await awaitCallback<std::string>(std::move(start));
        co_return reply;
    }

    // A large document is read, and a multicall's answer written, off the
    // loop: either can take the loop longer than a slice of a batch.
    asio::awaitable<std::optional<std::string>> dispatchXml(std::string body)
    {
        struct Decoded {
            Json request;
            std::string failure;
        };
        auto decode = [](const std::string& document) {
            Decoded decoded;
            try {
                decoded.request = xml::decodeRequest(document);
            } catch (const std::exception& e) {
                decoded.failure = e.what();
            }
            return decoded;
        };
        Decoded decoded;
        if (body.size() < largeMessage) {
            decoded = decode(body);
        } else {
            auto start = [self = shared_from_this(), decode, body = std::move(body)](
                             std::function<void(Decoded)> done) mutable {
                auto result = std::make_shared<Decoded>();
                auto text = std::make_shared<std::string>(std::move(body));
                self->dispatcher.offload([result, text, decode] { *result = decode(*text); },
                                         [result, done = std::move(done)] { done(std::move(*result)); });
            };
            decoded = co_await awaitCallback<Decoded>(std::move(start));
        }
        if (!decoded.failure.empty()) {
            log::info("RPC: rejected XML-RPC request: {}", dispatcher.loggable(decoded.failure));
            co_return std::nullopt;
        }
        const bool multicall = decoded.request["method"] == "system.multicall";
        auto respond = [self = shared_from_this(), request = std::move(decoded.request)](
                           std::function<void(Json)> done) {
            self->dispatcher.respond(request, std::move(done));
        };
        Json answer = co_await awaitCallback<Json>(std::move(respond));
        if (!multicall)
            co_return xml::encodeResponse(answer, false);
        auto encode = [self = shared_from_this(), answer = std::move(answer)](
                          std::function<void(std::string)> done) mutable {
            auto value = std::make_shared<Json>(std::move(answer));
            auto text = std::make_shared<std::string>();
            self->dispatcher.offload(
                [value, text] {
                    *text = xml::encodeResponse(*value, true);
                    *value = nullptr;
                },
                [text, done = std::move(done)] { done(std::move(*text)); });
        };
        std::string text = co_await awaitCallback<std::string>(std::move(encode));
        co_return text;
    }

    asio::awaitable<void> handleXmlRequest(Request& request, Response& response)
    {
        if (request.method() != http::verb::post) {
            response.result(http::status::method_not_allowed);
            co_return;
        }
        std::optional<std::string> text = co_await dispatchXml(std::move(request.body()));
        if (text) {
            response.set(http::field::content_type, "text/xml");
            response.body() = std::move(*text);
        } else {
            response.result(http::status::bad_request);
        }
    }

    // Takes the request's body, which may be large, for the dispatcher.
    asio::awaitable<Response> handleRequest(Request& request)
    {
        Response response{http::status::ok, request.version()};
        commonHeaders(request, response);
        const auto target = request.target();
        const auto path = target.substr(0, target.find('?'));
        const auto method = request.method();
        if (!requestAllowed(request)) {
            response.result(http::status::forbidden);
        } else if (path == "/rpc") {
            if (method == http::verb::options)
                preflight(request, response);
            else
                co_await handleXmlRequest(request, response);
        } else if (path == "/jsonrpc") {
            if (method == http::verb::options) {
                preflight(request, response);
            } else if (method == http::verb::get || method == http::verb::post) {
                std::string text;
                auto channel = Dispatcher::Channel::Body;
                if (method == http::verb::get) {
                    text = queryToRequest(std::string_view(target.data(), target.size()));
                    channel = Dispatcher::Channel::Query;
                } else {
                    text = std::move(request.body());
                }
                std::string reply = co_await dispatch(std::move(text), channel);
                response.body() = std::move(reply);
                response.set(http::field::content_type, "application/json-rpc");
            } else {
                response.result(http::status::method_not_allowed);
            }
        } else {
            response.result(http::status::not_found);
        }
        response.prepare_payload();
        co_return response;
    }

    // Waits until the session may read its next request: while its answers
    // back up past its share, or a large request of it is still being
    // answered, what it sends waits unread (in the kernel, as the client
    // sees it). False when its answers went nowhere for the stuck time.
    static asio::awaitable<bool> mayRead(std::shared_ptr<State> self, std::shared_ptr<Socket> socket)
    {
        for (;;) {
            if (socket->closingUnread()) {
                // Its close owns the stream until the socket is closed.
                socket->gate.expires_at(Clock::time_point::max());
                boost::system::error_code ec;
                co_await socket->gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                continue;
            }
            if (socket->isClosed())
                co_return true;  // the read fails at once
            const bool backedUp = socket->queued() > self->share();
            if (!backedUp && socket->unansweredBytes < readAhead)
                co_return true;
            // Only a session whose client reads nothing at all meets the
            // deadline: it moves with every byte that goes out (a share
            // grown meanwhile, as others closed, changes nothing about that).
            if (backedUp) {
                const auto deadline = socket->progress() + stuckTime;
                if (Clock::now() >= deadline)
                    co_return false;
                socket->gate.expires_at(deadline);
            } else {
                socket->gate.expires_at(Clock::time_point::max());
            }
            boost::system::error_code ec;
            co_await socket->gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

    // `ahead`: what was read past the upgrade request.
    static asio::awaitable<void> serveSocket(std::shared_ptr<State> self, beast::tcp_stream stream,
                                             Request request, std::string ahead, Slot slot)
    {
        auto socket = std::make_shared<Socket>(std::move(stream), std::move(ahead), std::move(slot),
                                               [weak = std::weak_ptr<State>(self)](int64_t bytes) {
                                                   if (auto state = weak.lock())
                                                       state->accountOutput(bytes);
                                               });
        auto& ws = socket->stream;
        ws.set_option(websocket::stream_base::timeout{handshakeTime, socketIdleTime, true});
        // The stream owns the callback, so the Socket outlives every call of it.
        ws.control_callback([raw = socket.get()](websocket::frame_type, beast::string_view) {
            raw->lastHeard = Clock::now();
            raw->spoke = true;
        });
        ws.read_message_max(static_cast<uint64_t>(self->options().getInt("rpc-max-request-size")));
        ws.text(true);
        boost::system::error_code ec;
        co_await ws.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
        if (ec || self->stopped) {
            socket->close();
            co_return;
        }
        socket->lastHeard = Clock::now();
        self->sessions.insert(socket);
        socket->drained = [weak = std::weak_ptr<State>(self)] {
            if (auto state = weak.lock())
                state->answered();
        };
        beast::flat_buffer buffer;
        for (;;) {
            if (!co_await mayRead(self, socket)) {
                // Its last chance to read: what waits is given back at once,
                // the message in flight may still go.
                co_await Socket::closeUnread(socket, stuckTime);
                break;
            }
            // Piece by piece, each moved out of the buffer at once: copying
            // a large message whole in one turn, into fresh pages, held the
            // loop as long as reading it.
            std::string text;
            do {
                co_await ws.async_read_some(buffer, readPiece, asio::redirect_error(asio::use_awaitable, ec));
                const auto piece = buffer.data();
                // The text grows with the bytes that came, never by the
                // length a frame header claims.
                text.append(static_cast<const char*>(piece.data()), piece.size());
                buffer.consume(piece.size());
            } while (!ec && !ws.is_message_done());
            if (ec)
                break;
            socket->lastHeard = Clock::now();
            socket->spoke = true;
            const size_t bytes = text.size();
            socket->unansweredBytes += bytes;
            ++self->unanswered;
            // Settled when the answer is queued, or when the request is
            // dropped unanswered with its session.
            auto owed = std::make_shared<Unanswered>(self);
            auto reply = [socket, bytes, owed](std::string answer) {
                socket->unansweredBytes -= bytes;
                socket->send(std::move(answer));
                socket->wake();
                owed->settle();
            };
            self->dispatcher.handle(std::move(text), std::move(reply), Dispatcher::Channel::Body, socket->token());
        }
        self->sessions.erase(socket);
        // Late replies may hold the Socket: the descriptor goes now, and its
        // requests that still wait their turn with it.
        socket->close();
        if (socket->unansweredBytes > 0) {
            self->dispatcher.dropAbandoned();
            self->freed(socket->unansweredBytes);
        }
        self->answered();
    }

    static asio::awaitable<void> refuseUpgrade(beast::tcp_stream& stream, const Request& request)
    {
        Response response{http::status::forbidden, request.version()};
        response.set(http::field::server, "tulvex");
        response.keep_alive(false);
        response.prepare_payload();
        boost::system::error_code ec;
        stream.expires_after(writeTime);
        co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    }

    // One request counted in unanswered until its answer is written (HTTP)
    // or queued (WebSocket), or it ends without one.
    struct Unanswered {
        explicit Unanswered(std::shared_ptr<State> state) : state(std::move(state)) {}
        Unanswered(const Unanswered&) = delete;
        Unanswered& operator=(const Unanswered&) = delete;
        ~Unanswered() { settle(); }

        void settle()
        {
            if (!state)
                return;
            --state->unanswered;
            std::exchange(state, nullptr)->answered();
        }

        std::shared_ptr<State> state;
    };

    static asio::awaitable<void> serveConnection(std::shared_ptr<State> self, tcp::socket socket, Slot slot)
    {
        beast::tcp_stream stream(std::move(socket));
        const auto limit = static_cast<uint64_t>(self->options().getInt("rpc-max-request-size"));
        beast::flat_buffer buffer;
        bool served = false;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.header_limit(headerLimit);
            parser.body_limit(limit);
            stream.expires_after(requestTime);
            boost::system::error_code ec;
            std::optional<Waiting> idle(std::in_place, *self, stream, slot, served);
            co_await http::async_read_header(stream, buffer, parser,
                                             asio::redirect_error(asio::use_awaitable, ec));
            // A client that asks first (curl does for larger bodies) would
            // otherwise wait before sending its body; an over-long announced
            // body has already failed the header read.
            if (!ec && !parser.is_done() &&
                beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> proceed{http::status::continue_, 11};
                co_await http::async_write(stream, proceed, asio::redirect_error(asio::use_awaitable, ec));
            }
            if (!ec && !parser.is_done())
                co_await http::async_read(stream, buffer, parser,
                                          asio::redirect_error(asio::use_awaitable, ec));
            idle.reset();
            if (ec == http::error::body_limit || ec == http::error::header_limit) {
                co_await rejectTooLarge(stream, ec == http::error::header_limit);
                co_return;
            }
            if (ec)
                co_return;
            if (websocket::is_upgrade(parser.get())) {
                if (!self->requestAllowed(parser.get())) {
                    co_await refuseUpgrade(stream, parser.get());
                    co_return;
                }
                stream.expires_never();  // the WebSocket stream keeps its own times
                Request upgrade = parser.release();
                std::string ahead = beast::buffers_to_string(buffer.data());
                co_await serveSocket(self, std::move(stream), std::move(upgrade), std::move(ahead), std::move(slot));
                co_return;
            }
            ++self->unanswered;
            Unanswered owed{self};
            const size_t requestBytes = parser.get().body().size();
            Response response = co_await self->handleRequest(parser.get());
            const size_t responseBytes = response.body().size();
            // The answer counts in the budget for as long as it is held: the
            // text is freed once the last of it has gone, not as it goes, and
            // a slow reader's kernel takes megabytes long before that.
            self->accountOutput(static_cast<int64_t>(responseBytes));
            stream.expires_after(writeTime);
            {
                Writing writing(*self, stream);
                http::response_serializer<http::string_body> serializer(response);
                while (!ec && !serializer.is_done()) {
                    co_await http::async_write_some(stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
                    writing.progressed();
                }
            }
            owed.settle();
            served = true;
            std::string().swap(response.body());  // freed before the memory goes back
            self->accountOutput(-static_cast<int64_t>(responseBytes));
            self->freed(requestBytes + responseBytes);
            if (ec || !response.keep_alive())
                co_return;
        }
    }

    // Until a connection closes, or the wait is over.
    asio::awaitable<void> waitForRoom(asio::steady_timer& timer)
    {
        if (connections < budget)
            co_return;
        timer.expires_after(roomWait);
        roomWaiters.push_back(&timer);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::erase(roomWaiters, &timer);
    }

    static asio::awaitable<void> acceptLoop(std::shared_ptr<State> self, tcp::acceptor& acceptor)
    {
        // The connection that failed to be taken stays queued and the
        // listener stays readable: retrying at once would spin a core for as
        // long as descriptors are short.
        auto retry = acceptRetryFirst;
        asio::steady_timer pause(self->engine.ioContext());
        while (!self->stopped) {
            boost::system::error_code ec;
            if (self->connections >= self->budget) {
                // With the budget used up, a newcomer waits in the listener's
                // queue until a connection has closed its descriptor; one
                // idle the longest is closed for it once somebody knocks.
                co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
                if (self->stopped || ec == asio::error::operation_aborted)
                    co_return;
                if (self->connections >= self->budget) {
                    if (!self->closeLongestIdle())
                        self->logShortage("RPC: {} connections open, all busy; new ones wait", self->connections);
                    co_await self->waitForRoom(pause);
                    continue;
                }
            }
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (self->stopped || ec == asio::error::operation_aborted)
                co_return;
            if (!ec) {
                retry = acceptRetryFirst;
                Slot slot(self);
                spawn(self, serveConnection(self, std::move(socket), std::move(slot)));
                continue;
            }
            if (ec == asio::error::connection_aborted)
                continue;  // a connection that died before we took it
            const bool noDescriptor = ec == asio::error::no_descriptors
                                      || ec == boost::system::errc::too_many_files_open_in_system;
            self->logShortage("RPC: cannot accept a connection: {}", ec.message());
            if (noDescriptor && self->closeLongestIdle())
                continue;
            pause.expires_after(retry);
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            retry = std::min<std::chrono::milliseconds>(retry * 2, acceptRetryLast);
        }
    }

    // A failure that escapes a connection ends that connection only.
    static void spawn(const std::shared_ptr<State>& self, asio::awaitable<void> work)
    {
        asio::co_spawn(self->engine.ioContext(), std::move(work), [](std::exception_ptr failure) {
            if (!failure)
                return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                log::debug("RPC: connection ended: {}", e.what());
            }
        });
    }
};

Slot::Slot(const std::shared_ptr<Server::State>& state) : state_(state)
{
    ++state->connections;
}

void Slot::release()
{
    if (auto state = state_.lock())
        state->roomFreed();
    state_.reset();
}

void refuseUnguardedListening(const Options& options)
{
    if (options.getBool("rpc-listen-all") && options.isEmpty("rpc-secret"))
        throwError(ErrorCode::BadInput,
                   "--rpc-listen-all needs --rpc-secret: without one, anyone who reaches the port can add "
                   "downloads and write files");
}

Server::Server(Engine& engine, Dispatcher& dispatcher)
    : state_(std::make_shared<State>(engine, dispatcher))
{
}

Server::~Server()
{
    stop();
}

void Server::start()
{
    const auto& options = state_->options();
    const auto port = static_cast<uint16_t>(options.getInt("rpc-listen-port"));
    const bool all = options.getBool("rpc-listen-all");
    refuseUnguardedListening(options);
    const std::vector<tcp::endpoint> endpoints =
        all ? std::vector<tcp::endpoint>{{asio::ip::address_v4::any(), port},
                                         {asio::ip::address_v6::any(), port}}
            : std::vector<tcp::endpoint>{{asio::ip::address_v4::loopback(), port},
                                         {asio::ip::address_v6::loopback(), port}};
    std::string lastFailure;
    for (const auto& endpoint : endpoints) {
        auto acceptor = std::make_unique<tcp::acceptor>(state_->engine.ioContext());
        boost::system::error_code ec;
        acceptor->open(endpoint.protocol(), ec);
        if (!ec && endpoint.protocol() == tcp::v6())
            acceptor->set_option(asio::ip::v6_only(true), ec);
        // Connections of an earlier run in TIME_WAIT must not block the port;
        // a second live listener still fails to bind.
        if (!ec)
            acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        if (!ec)
            acceptor->bind(endpoint, ec);
        if (!ec)
            acceptor->listen(asio::socket_base::max_listen_connections, ec);
        const std::string address = endpoint.address().to_string();
        if (ec) {
            lastFailure = fmt::format("{} ({})", ec.message(), address);
            continue;
        }
        log::notice("RPC: listening on {} port {}", address, port);
        // No request of this process may reach the listener (see own_listeners.h).
        const tcp::endpoint bound = acceptor->local_endpoint(ec);
        if (!ec) {
            tulvo::fetch::addOwnListener(bound.data());
            state_->ownEndpoints.push_back(bound);
        }
        State::spawn(state_, State::acceptLoop(state_, *acceptor));
        state_->acceptors.push_back(std::move(acceptor));
    }
    if (state_->acceptors.empty())
        throwError(ErrorCode::Generic, "RPC: cannot listen on port {}: {}", port, lastFailure);
    state_->dispatcher.setOutputGate([weak = std::weak_ptr<State>(state_)](size_t answerBytes) {
        auto state = weak.lock();
        return !state || state->outputMayGrow(answerBytes);
    });
    state_->engine.setShutdownHold([weak = std::weak_ptr<State>(state_)](std::function<void()> proceed) {
        if (auto state = weak.lock())
            state->holdShutdown(std::move(proceed));
        else
            proceed();
    });
}

void Server::stop()
{
    state_->stopped = true;
    // Nothing more will be written.
    if (state_->release)
        state_->releaseShutdown();
    boost::system::error_code ec;
    for (auto& acceptor : state_->acceptors)
        acceptor->close(ec);
    for (const tcp::endpoint& endpoint : state_->ownEndpoints)
        tulvo::fetch::removeOwnListener(endpoint.data());
    state_->ownEndpoints.clear();
    for (const auto& session : state_->sessions)
        session->close();
    state_->sessions.clear();
}

void Server::notify(const std::string& method, const std::string& gid)
{
    if (state_->sessions.empty())
        return;
    Json entry = Json::object();
    entry["gid"] = gid;
    Json notification = Json::object();
    notification["jsonrpc"] = "2.0";
    notification["method"] = method;
    notification["params"] = Json::array({std::move(entry)});
    const std::string text = serializeJson(notification);
    // A session may close itself while we send (its queue overflowed).
    const auto sessions = state_->sessions;
    for (const auto& session : sessions)
        session->send(text);
}

}  // namespace tulvo::rpc
