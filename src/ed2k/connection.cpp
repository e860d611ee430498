#include "ed2k/connection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ed2k/opcodes.h"
#include "ed2k/packing.h"

namespace tulvo::ed2k {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

bool isFrameProtocol(uint8_t protocol)
{
    return protocol == ed2kProtocol || protocol == emuleProtocol || protocol == packedProtocol;
}

constexpr const char* kOverBudget = "Partly received frames over budget";

// Answers wait in memory until the peer reads them; one that asks and never
// reads is closed before its unread answers pass this.
constexpr size_t kMaxUnsent = 4 << 20;
// A body shorter than this is copied even when its owner could lend it.
constexpr size_t kLentBody = 1024;
// Queued entries one write gathers at most.
constexpr size_t kWriteBuffers = 128;

// The frames every connection of the process is still receiving, by the
// bytes their buffers hold. Connections of different loops may meet here
// (tests run several), hence the lock; a connection is closed only on its
// own executor.
struct PartialFrames {
    struct Entry {
        size_t bytes = 0;
        std::weak_ptr<Connection> owner;
    };
    std::mutex mutex;
    size_t total = 0;
    std::unordered_map<const Connection*, Entry> held;
};

PartialFrames& partialFrames()
{
    static PartialFrames frames;
    return frames;
}

}  // namespace

size_t partialFrameBytes()
{
    PartialFrames& frames = partialFrames();
    std::lock_guard lock(frames.mutex);
    return frames.total;
}

// What a connection holds, its inbox, the frame it is receiving and the
// answers it copied for a peer that has not read them, counts against the
// budget of all connections. Growing past the budget drops the largest
// holders, largest first, until the rest fit: another connection is closed,
// and true says this one is to give way. Shrinking never drops anyone.
bool Connection::chargeHeld(size_t frame, size_t inbox, size_t unsent)
{
    const size_t bytes = frame + inbox + unsent;
    const bool growing = bytes > frameHeld_ + inboxHeld_ + unsentHeld_;
    frameHeld_ = frame;
    inboxHeld_ = inbox;
    unsentHeld_ = unsent;
    PartialFrames& frames = partialFrames();
    std::vector<std::shared_ptr<Connection>> dropped;
    bool dropSelf = false;
    {
        std::lock_guard lock(frames.mutex);
        if (growing && evicted_)
            return true;
        auto it = frames.held.find(this);
        if (bytes == 0) {
            if (it != frames.held.end()) {
                frames.total -= it->second.bytes;
                frames.held.erase(it);
            }
            return false;
        }
        if (it == frames.held.end())
            it = frames.held.emplace(this, PartialFrames::Entry{0, weak_from_this()}).first;
        frames.total = frames.total - it->second.bytes + bytes;
        it->second.bytes = bytes;
        while (growing && frames.total > partialFrameBudget && !dropSelf) {
            auto largest = frames.held.begin();
            for (auto entry = frames.held.begin(); entry != frames.held.end(); ++entry)
                if (entry->second.bytes > largest->second.bytes)
                    largest = entry;
            frames.total -= largest->second.bytes;
            if (largest->first == this) {
                dropSelf = true;
            } else if (auto other = largest->second.owner.lock()) {
                other->evicted_ = true;
                dropped.push_back(std::move(other));
            }
            frames.held.erase(largest);
        }
    }
    for (auto& other : dropped) {
        auto executor = other->socket_.get_executor();
        asio::post(executor, [other = std::move(other)] { other->close(); });
    }
    return dropSelf;
}

void Connection::holdMemory(size_t frame, size_t inbox)
{
    if (chargeHeld(frame, inbox, unsentHeld_))
        throw ProtocolError(kOverBudget);
}

void Connection::holdUnsent(size_t unsent)
{
    if (unsent != unsentHeld_ && chargeHeld(frameHeld_, inboxHeld_, unsent))
        close();
}

// One long frame being received: its buffer counts until the read ends,
// however it ends.
class Connection::PartialFrame {
public:
    explicit PartialFrame(Connection& connection) : connection_(connection) {}
    PartialFrame(const PartialFrame&) = delete;
    PartialFrame& operator=(const PartialFrame&) = delete;
    ~PartialFrame() { connection_.holdMemory(0, connection_.inboxHeld_); }

    // The frame's buffers are to hold `bytes`.
    void hold(size_t bytes) { connection_.holdMemory(bytes, connection_.inboxHeld_); }

private:
    Connection& connection_;
};

bool parseFrameHeader(const uint8_t header[6], FrameHeader& out)
{
    out.protocol = header[0];
    out.length = loadU32(std::string_view(reinterpret_cast<const char*>(header + 1), 4));
    out.opcode = header[5];
    return out.length != 0;
}

std::string encodeFrame(uint8_t protocol, uint8_t opcode, std::string_view payload)
{
    std::string frame;
    frame.reserve(6 + payload.size());
    frame += static_cast<char>(protocol);
    frame += encodeU32(static_cast<uint32_t>(payload.size() + 1));
    frame += static_cast<char>(opcode);
    frame += payload;
    return frame;
}

Connection::Connection(Socket socket)
    : socket_(std::move(socket)),
      spaceTimer_(socket_.get_executor()),
      idleTimer_(socket_.get_executor()),
      lastActivity_(std::chrono::steady_clock::now())
{
    error_code ec;
    remote_ = socket_.remote_endpoint(ec);
    if (ec)
        remote_ = {asio::ip::address_v4::any(), 0};
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

Connection::~Connection()
{
    close();
    PartialFrames& frames = partialFrames();
    std::lock_guard lock(frames.mutex);
    auto it = frames.held.find(this);
    if (it != frames.held.end()) {
        frames.total -= it->second.bytes;
        frames.held.erase(it);
    }
}

void Connection::close()
{
    if (socket_.is_open()) {
        error_code ec;
        socket_.shutdown(Socket::shutdown_both, ec);
        socket_.close(ec);
    }
    outgoing_.clear();
    queued_ = 0;
    frontWritten_ = 0;
    holdUnsent(0);
    spaceTimer_.cancel();
    idleTimer_.cancel();
}

void Connection::send(uint8_t protocol, uint8_t opcode, std::string_view payload)
{
    send(protocol, opcode, payload, {});
}

void Connection::send(uint8_t protocol, uint8_t opcode, std::string_view head, std::string_view body,
                      std::shared_ptr<const void> owner)
{
    if (!socket_.is_open())
        return;
    const size_t length = 6 + head.size() + body.size();
    if (queued_ + length > kMaxUnsent) {
        close();
        return;
    }
    if (queued_ == 0)
        lastDrain_ = std::chrono::steady_clock::now();
    // Encrypted bytes are new bytes: only a plain body is written in place.
    const bool lend = owner && !sendCipher_ && body.size() >= kLentBody;
    // Bytes join the last copied entry unless a write has begun on it.
    if (outgoing_.empty() || outgoing_.back().owner || (outgoing_.size() == 1 && frontWritten_ > 0))
        outgoing_.emplace_back();
    std::string& copied = outgoing_.back().copied;
    const size_t start = copied.size();
    copied.reserve(start + length - (lend ? body.size() : 0));
    copied += static_cast<char>(protocol);
    copied += encodeU32(static_cast<uint32_t>(head.size() + body.size() + 1));
    copied += static_cast<char>(opcode);
    copied += head;
    if (!lend)
        copied += body;
    if (sendCipher_) {
        auto* bytes = reinterpret_cast<uint8_t*>(copied.data() + start);
        rc4Crypt(*sendCipher_, copied.size() - start, bytes, bytes);
    }
    const size_t copiedLength = copied.size() - start;
    if (lend)
        outgoing_.push_back(Outgoing{{}, body, std::move(owner)});
    queued_ += length;
    holdUnsent(unsentHeld_ + copiedLength);
    if (socket_.is_open())
        startWriter();
}

void Connection::startWriter()
{
    if (writerRunning_)
        return;
    writerRunning_ = true;
    asio::co_spawn(socket_.get_executor(), writer(shared_from_this()), asio::detached);
}

void Connection::wakeSpaceWaiter()
{
    spaceTimer_.cancel();
}

// Everything queued goes in one sendmsg, as far as the socket takes it:
// frame heads and the block bytes they announce without joining them.
Connection::Written Connection::writeQueued()
{
    std::array<iovec, kWriteBuffers> buffers;
    size_t count = 0;
    size_t offered = 0;
    size_t skip = frontWritten_;
    for (const Outgoing& item : outgoing_) {
        if (count == buffers.size())
            break;
        const std::string_view bytes = item.bytes().substr(skip);
        skip = 0;
        buffers[count++] = iovec{const_cast<char*>(bytes.data()), bytes.size()};
        offered += bytes.size();
    }
    msghdr message{};
    message.msg_iov = buffers.data();
    message.msg_iovlen = count;
    const ssize_t sent = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? Written::Full : errno == EINTR ? Written::Some : Written::Failed;
    auto left = static_cast<size_t>(sent);
    queued_ -= left;
    size_t unsent = unsentHeld_;
    while (left > 0) {
        const size_t size = outgoing_.front().bytes().size() - frontWritten_;
        if (left < size) {
            frontWritten_ += left;
            break;
        }
        left -= size;
        frontWritten_ = 0;
        unsent -= outgoing_.front().copied.size();
        outgoing_.pop_front();
    }
    holdUnsent(unsent);
    const auto now = std::chrono::steady_clock::now();
    if (sent > 0)
        lastDrain_ = lastActivity_ = now;
    if (queued_ <= spaceLimit_)
        wakeSpaceWaiter();
    if (queued_ == 0)
        return Written::All;
    return static_cast<size_t>(sent) < offered ? Written::Full : Written::Some;
}

// Writes until the queue is empty, waiting for room only when a write
// found the socket full: a write that takes everything costs no wait.
asio::awaitable<void> Connection::writer(std::shared_ptr<Connection> self)
{
    while (self->socket_.is_open() && self->queued_ > 0) {
        const Written written = self->writeQueued();
        if (written == Written::Failed) {
            self->close();
            break;
        }
        if (written != Written::Full)
            continue;
        error_code ec;
        co_await self->socket_.async_wait(Socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            self->close();
            break;
        }
    }
    self->writerRunning_ = false;
    self->wakeSpaceWaiter();
}

asio::awaitable<void> Connection::watchdog(std::shared_ptr<Connection> self)
{
    while (self->socket_.is_open()) {
        const auto deadline = self->lastActivity_ + std::chrono::seconds(self->idleTimeout_);
        if (std::chrono::steady_clock::now() >= deadline) {
            self->close();
            break;
        }
        self->idleTimer_.expires_at(deadline);
        error_code ec;
        co_await self->idleTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

int64_t Connection::unreadSince() const
{
    if (queuedBytes() == 0)
        return 0;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(lastDrain_.time_since_epoch()).count();
}

void Connection::setTimeout(int64_t seconds)
{
    idleTimeout_ = seconds;
    lastActivity_ = std::chrono::steady_clock::now();
}

asio::awaitable<void> Connection::waitForSpace(size_t limit)
{
    auto self = shared_from_this();
    for (;;) {
        if (!socket_.is_open())
            throw boost::system::system_error(asio::error::operation_aborted);
        if (queuedBytes() <= limit)
            co_return;
        spaceLimit_ = limit;
        // Setting the expiry cancels an earlier waiter, which then looks again.
        spaceTimer_.expires_at(asio::steady_timer::time_point::max());
        error_code ec;
        co_await spaceTimer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

asio::awaitable<void> Connection::writeRaw(std::string bytes)
{
    auto self = shared_from_this();
    co_await asio::async_write(socket_, asio::buffer(bytes), asio::use_awaitable);
    lastActivity_ = std::chrono::steady_clock::now();
}

size_t Connection::takeBuffered(uint8_t* buffer, size_t count, bool decrypt)
{
    const size_t taken = std::min(count, inboxEnd_ - inboxStart_);
    if (taken == 0)
        return 0;
    std::memcpy(buffer, inbox_.get() + inboxStart_, taken);
    inboxStart_ += taken;
    if (decrypt && receiveCipher_)
        rc4Crypt(*receiveCipher_, taken, buffer, buffer);
    return taken;
}

// Called once everything read before was taken. No FIONREAD: the read itself
// says what was there. Its room follows the peer: a read that fills it
// doubles it up to the inbox's length, one that takes less than a quarter
// halves it. After a read that left the socket empty the next one is likely
// to wait, and waits holding no buffer, so an idle peer costs nothing; a
// peer that keeps the socket full is read with one call per inbox.
asio::awaitable<void> Connection::fillInbox()
{
    inboxStart_ = inboxEnd_ = 0;
    if (drained_) {
        inbox_.reset();
        holdMemory(frameHeld_, 0);
        co_await socket_.async_wait(Socket::wait_read, asio::use_awaitable);
    }
    const size_t room = readRoom_;
    if (!inbox_ || inboxHeld_ != room) {
        // Everything in the old one was taken: nothing to carry over.
        inbox_.reset();
        holdMemory(frameHeld_, room);
        inbox_ = std::make_unique_for_overwrite<char[]>(room);
    }
    // Nothing there once readable is an end of stream, which the read reports.
    const size_t n = co_await socket_.async_read_some(asio::buffer(inbox_.get(), room), asio::use_awaitable);
    inboxEnd_ = n;
    lastActivity_ = std::chrono::steady_clock::now();
    drained_ = n < room;
    if (n == room && readRoom_ < inboxLength)
        readRoom_ *= 2;
    else if (n < room / 4 && readRoom_ > minReadRoom)
        readRoom_ /= 2;
}

asio::awaitable<void> Connection::readExact(uint8_t* buffer, size_t count, bool decrypt)
{
    auto self = shared_from_this();
    if (!watchdogRunning_) {
        watchdogRunning_ = true;
        asio::co_spawn(socket_.get_executor(), watchdog(self), asio::detached);
    }
    size_t got = takeBuffered(buffer, count, decrypt);
    while (got < count) {
        co_await fillInbox();
        got += takeBuffered(buffer + got, count - got, decrypt);
    }
}

asio::awaitable<Frame> Connection::readFrame()
{
    auto self = shared_from_this();
    // The frame delivered last was handled before this call: a long one's
    // buffers go now.
    if (frameHeld_ != 0) {
        frame_ = std::string();
        holdMemory(0, inboxHeld_);
    }
    if (unpacked_.capacity() > smallFrameLength)
        unpacked_ = std::string();
    uint8_t header[6];
    if (pendingFirstByte_) {
        header[0] = *pendingFirstByte_;
        pendingFirstByte_.reset();
        co_await readExact(header + 1, 5, true);
    } else {
        co_await readExact(header, 6, true);
    }
    FrameHeader head;
    if (!parseFrameHeader(header, head) || !isFrameProtocol(head.protocol))
        throw ProtocolError("Bad packet header");
    if (head.length > frameLimit_)
        throw ProtocolError("Packet too large");
    Frame frame{head.protocol, head.opcode, {}};
    const size_t length = head.length - 1;
    if (length <= smallFrameLength) {
        // Read in place: the payload is decrypted where it lies and handed
        // on without a copy.
        co_await gatherInbox(length);
        char* at = inbox_.get() + inboxStart_;
        if (receiveCipher_)
            rc4Crypt(*receiveCipher_, length, reinterpret_cast<uint8_t*>(at), reinterpret_cast<uint8_t*>(at));
        inboxStart_ += length;
        frame.payload = std::string_view(at, length);
    } else {
        co_await readGrowing(frame_, length);
        // Still held while the owner handles it, until the next read.
        holdMemory(frame_.capacity(), inboxHeld_);
        frame.payload = frame_;
    }
    sentFrame_ = true;
    co_return frame.protocol == packedProtocol ? unpack(frame) : frame;
}

Frame Connection::unpack(Frame frame)
{
    unpacked_.clear();
    if (!inflatePacked(unpacked_, frame.payload, maxUnpackedLength))
        throw ProtocolError("Bad packed packet");
    return Frame{emuleProtocol, frame.opcode, unpacked_};
}

asio::awaitable<Packet> Connection::readPacket()
{
    const Frame frame = co_await readFrame();
    co_return Packet{frame.protocol, frame.opcode, std::string(frame.payload)};
}

asio::awaitable<void> Connection::gatherInbox(size_t count)
{
    while (inboxEnd_ - inboxStart_ < count) {
        const size_t held = inboxEnd_ - inboxStart_;
        if (held == 0) {
            co_await fillInbox();
            continue;
        }
        // What is there moves to the front of an inbox with room for the
        // whole frame: at most one frame's bytes are copied per read.
        if (inboxStart_ + count > inboxHeld_) {
            const size_t room = std::min(inboxLength, std::max({readRoom_, count, inboxHeld_}));
            if (room != inboxHeld_) {
                holdMemory(frameHeld_, inboxHeld_ + room);
                auto bigger = std::make_unique_for_overwrite<char[]>(room);
                std::memcpy(bigger.get(), inbox_.get() + inboxStart_, held);
                inbox_ = std::move(bigger);
                holdMemory(frameHeld_, room);
            } else {
                std::memmove(inbox_.get(), inbox_.get() + inboxStart_, held);
            }
            inboxStart_ = 0;
            inboxEnd_ = held;
        }
        const size_t want = inboxHeld_ - inboxEnd_;
        const size_t n = co_await socket_.async_read_some(asio::buffer(inbox_.get() + inboxEnd_, want),
                                                          asio::use_awaitable);
        inboxEnd_ += n;
        lastActivity_ = std::chrono::steady_clock::now();
        drained_ = n < want;
    }
}

asio::awaitable<void> Connection::readGrowing(std::string& payload, size_t length)
{
    // The header only claims a length: the buffer grows with what is there
    // to take (doubling at most), so a peer that announces 8 MiB and sends
    // nothing holds nothing.
    PartialFrame frame(*this);
    payload.clear();
    while (payload.size() < length) {
        if (inboxStart_ == inboxEnd_) {
            try {
                co_await fillInbox();
            } catch (const boost::system::system_error&) {
                if (evicted_)
                    throw ProtocolError(kOverBudget);
                throw;
            }
        }
        if (evicted_)
            throw ProtocolError(kOverBudget);
        const size_t at = payload.size();
        const size_t take = std::min(length - at, inboxEnd_ - inboxStart_);
        if (at + take > payload.capacity()) {
            const size_t grown = std::min(length, std::max(at + take, 2 * payload.capacity()));
            // Both buffers are held while the bytes move over.
            frame.hold(grown + payload.capacity());
            {
                std::string bigger;
                bigger.reserve(grown);
                bigger.append(payload);
                payload.swap(bigger);
            }
            frame.hold(grown);
        }
        payload.resize(at + take);
        takeBuffered(reinterpret_cast<uint8_t*>(payload.data() + at), take, true);
    }
}

void Connection::setKeys(const std::string& sendKey, const std::string& receiveKey)
{
    sendCipher_ = rc4StreamKey(sendKey);
    receiveCipher_ = rc4StreamKey(receiveKey);
}

void Connection::encryptOutgoing(std::string& bytes)
{
    auto* data = reinterpret_cast<uint8_t*>(bytes.data());
    rc4Crypt(*sendCipher_, bytes.size(), data, data);
}

asio::awaitable<void> Connection::clientHandshake(std::string peerHash)
{
    auto self = shared_from_this();
    const std::string random = randomBytes(4);
    const std::string sendKey = keyFromHash(peerHash, requesterMagic, random);
    const std::string receiveKey = keyFromHash(peerHash, serverMagic, random);
    if (sendKey.empty() || receiveKey.empty())
        throw ProtocolError("Obfuscation handshake failed");
    setKeys(sendKey, receiveKey);
    std::string hidden = encodeU32(streamSyncValue) + std::string(2, '\0') + randomPadding();
    encryptOutgoing(hidden);
    co_await writeRaw(std::string(1, static_cast<char>(markerByte())) + random + hidden);

    uint8_t answer[6];
    co_await readExact(answer, sizeof answer, true);
    if (loadU32(std::string_view(reinterpret_cast<const char*>(answer), 4)) != streamSyncValue || answer[4] != 0)
        throw ProtocolError("Obfuscation handshake failed");
    uint8_t padding[255];
    co_await readExact(padding, answer[5], true);
}

asio::awaitable<void> Connection::serverHandshake()
{
    auto self = shared_from_this();
    const std::string secretExponent = randomBytes(dhExponentLength);
    const std::string ours = dhModExp(std::string(1, '\2'), secretExponent);
    co_await writeRaw(std::string(1, static_cast<char>(markerByte())) + ours + randomPadding());

    std::string theirs(dhPrimeLength, '\0');
    co_await readExact(reinterpret_cast<uint8_t*>(theirs.data()), theirs.size(), false);
    // 0, 1 and p-1 give a secret anyone can compute; refuse them rather than
    // pretend the link is private.
    if (dhPublicValueWeak(theirs))
        throw ProtocolError("Server obfuscation handshake failed");
    const std::string secret = dhModExp(theirs, secretExponent);
    setKeys(keyFromSecret(secret, requesterMagic), keyFromSecret(secret, serverMagic));

    uint8_t answer[7];
    co_await readExact(answer, sizeof answer, true);
    if (loadU32(std::string_view(reinterpret_cast<const char*>(answer), 4)) != streamSyncValue)
        throw ProtocolError("Server obfuscation handshake failed");
    uint8_t padding[255];
    co_await readExact(padding, answer[6], true);
    std::string reply = encodeU32(streamSyncValue) + std::string(1, '\0') + randomPadding();
    encryptOutgoing(reply);
    co_await writeRaw(std::move(reply));
}

asio::awaitable<void> Connection::incomingHandshake(std::string ourHash)
{
    auto self = shared_from_this();
    uint8_t first = 0;
    co_await readExact(&first, 1, false);
    if (isProtocolByte(first)) {
        pendingFirstByte_ = first;
        co_return;
    }
    std::string random(4, '\0');
    co_await readExact(reinterpret_cast<uint8_t*>(random.data()), 4, false);
    const std::string sendKey = keyFromHash(ourHash, serverMagic, random);
    const std::string receiveKey = keyFromHash(ourHash, requesterMagic, random);
    if (sendKey.empty() || receiveKey.empty())
        throw ProtocolError("Incoming obfuscation handshake failed");
    setKeys(sendKey, receiveKey);
    uint8_t offer[7];
    co_await readExact(offer, sizeof offer, true);
    if (loadU32(std::string_view(reinterpret_cast<const char*>(offer), 4)) != streamSyncValue)
        throw ProtocolError("Incoming obfuscation handshake failed");
    uint8_t padding[255];
    co_await readExact(padding, offer[6], true);
    std::string reply = encodeU32(streamSyncValue) + std::string(1, '\0') + randomPadding();
    encryptOutgoing(reply);
    co_await writeRaw(std::move(reply));
}

}  // namespace tulvo::ed2k
