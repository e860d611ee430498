// One TCP connection to an eDonkey peer or server: frames in and out, one
// writer draining a queue of frames, an idle watchdog, and the optional RC4
// obfuscation set up by one of three handshakes. Everything runs as
// coroutines on the engine's loop; coroutines hold the connection alive.
// Included only by the peer client, the network and their tests.
#pragma once

#include <utility>  // before awaitable.hpp, which uses std::exchange

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ed2k/obfuscation.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

inline constexpr uint32_t maxFrameLength = 0x800001;  // 8 MiB of payload and the opcode
// Before the hello nobody has said who they are: a hello is a few hundred
// bytes, so an unknown peer cannot make us buffer megabytes.
inline constexpr uint32_t maxFrameLengthBeforeHello = 0x10000;
inline constexpr size_t maxUnpackedLength = 0x200000;
// A frame's payload is read at once up to this size; a longer one grows as
// its bytes arrive and counts against partialFrameBudget meanwhile.
inline constexpr size_t smallFrameLength = 0x4000;
// What all connections of the process may hold of frames they are still
// receiving, their inboxes, and answers copied for peers that have not read
// them; past it the connection holding the most is dropped.
inline constexpr size_t partialFrameBudget = size_t{32} << 20;
// What one read from the socket takes at most: frames are cut from it, so a
// stream of small frames costs a read per many frames, not two per frame,
// and a frame that lies whole in it is handled where it lies.
inline constexpr size_t inboxLength = 0x40000;
// What a read takes at least, while the peer sends little.
inline constexpr size_t minReadRoom = 0x1000;

// Bytes held by the inboxes, partly received frames and unsent copied
// answers of every connection now.
size_t partialFrameBytes();

struct FrameHeader {
    uint8_t protocol = 0;
    uint32_t length = 0;  // payload size + 1
    uint8_t opcode = 0;
};

// False when the length is 0.
bool parseFrameHeader(const uint8_t header[6], FrameHeader& out);
std::string encodeFrame(uint8_t protocol, uint8_t opcode, std::string_view payload);

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Socket = boost::asio::ip::tcp::socket;

    explicit Connection(Socket socket);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool isOpen() const { return socket_.is_open(); }
    Socket::executor_type executor() { return socket_.get_executor(); }
    const boost::asio::ip::tcp::endpoint& remoteEndpoint() const { return remote_; }
    bool obfuscated() const { return receiveCipher_.has_value(); }

    void close();
    // Queues one frame; nothing when closed. A peer that leaves 4 MiB of
    // frames unread is closed instead.
    void send(uint8_t protocol, uint8_t opcode, std::string_view payload);
    // The payload in two pieces (a head and the bytes it announces), queued
    // without joining them first. Given an owner, a plain connection writes
    // the body from where it lies, and the owner keeps it alive until then.
    void send(uint8_t protocol, uint8_t opcode, std::string_view head, std::string_view body,
              std::shared_ptr<const void> owner = {});
    // The next frame, read in place when it is short enough: its payload
    // stays valid until the next read, so the caller handles it first.
    boost::asio::awaitable<Frame> readFrame();
    // The next frame as a packet of its own.
    boost::asio::awaitable<Packet> readPacket();

    boost::asio::awaitable<void> clientHandshake(std::string peerHash);
    boost::asio::awaitable<void> serverHandshake();
    boost::asio::awaitable<void> incomingHandshake(std::string ourHash);

    void setTimeout(int64_t seconds);
    // The other side has identified itself: frames up to 8 MiB are read from now on.
    void allowLargeFrames() { frameLimit_ = maxFrameLength; }
    // Until no more than limit bytes are queued.
    boost::asio::awaitable<void> waitForSpace(size_t limit);
    boost::asio::awaitable<void> writeRaw(std::string bytes);
    boost::asio::awaitable<void> readExact(uint8_t* buffer, size_t count, bool decrypt);

    size_t queuedBytes() const { return queued_; }
    // Steady-clock nanoseconds since the peer last took bytes we queued, or
    // since they were queued when it had taken everything before; 0 while
    // nothing waits. A peer that keeps talking and never reads shows here,
    // not in the idle time-out.
    int64_t unreadSince() const;
    // The peer has sent a whole frame: it has said something, not only
    // opened a connection.
    bool sentFrame() const { return sentFrame_; }

private:
    class PartialFrame;
    boost::asio::awaitable<void> readGrowing(std::string& payload, size_t length);
    // Copies up to count bytes that were read and not yet taken; how many.
    size_t takeBuffered(uint8_t* buffer, size_t count, bool decrypt);
    // Reads what the socket holds, up to the inbox's length, once something is there.
    boost::asio::awaitable<void> fillInbox();
    // Reads until the inbox holds count bytes in a row, keeping what it
    // holds; count is at most the inbox's length.
    boost::asio::awaitable<void> gatherInbox(size_t count);
    // Unpacks a packed frame's payload into unpacked_.
    Frame unpack(Frame frame);
    // What this connection holds of received bytes, counted against the
    // budget of all connections; throws when it is the one to give way.
    void holdMemory(size_t frame, size_t inbox);
    // The same for its queue's copied bytes; closes it when it is the one.
    void holdUnsent(size_t unsent);
    // Counts what it holds now; true when it is the one to give way.
    bool chargeHeld(size_t frame, size_t inbox, size_t unsent);
    void setKeys(const std::string& sendKey, const std::string& receiveKey);
    void encryptOutgoing(std::string& bytes);
    void startWriter();
    enum class Written { All, Some, Full, Failed };
    // One gathering write of what is queued, without waiting.
    Written writeQueued();
    void wakeSpaceWaiter();
    static boost::asio::awaitable<void> writer(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);

    Socket socket_;
    boost::asio::ip::tcp::endpoint remote_;
    std::optional<Rc4State> sendCipher_;
    std::optional<Rc4State> receiveCipher_;
    std::optional<uint8_t> pendingFirstByte_;
    // Read from the socket and not yet taken, from inboxStart_ to inboxEnd_;
    // still as it came, since each byte is decrypted (or not) when it is
    // taken. inboxHeld_ bytes long; none while waiting after a short read.
    std::unique_ptr<char[]> inbox_;
    size_t inboxStart_ = 0;
    size_t inboxEnd_ = 0;
    size_t inboxHeld_ = 0;
    size_t frameHeld_ = 0;
    size_t readRoom_ = minReadRoom;
    bool drained_ = true;  // the last read left the socket empty
    // The payload of the frame delivered last, when it could not be read in place.
    std::string frame_;
    std::string unpacked_;
    // Bytes queued for the peer, in order: copied here, or a body written
    // from where it lies while its owner keeps it.
    struct Outgoing {
        std::string copied;
        std::string_view lent;
        std::shared_ptr<const void> owner;
        std::string_view bytes() const { return owner ? lent : std::string_view(copied); }
    };
    std::deque<Outgoing> outgoing_;
    size_t queued_ = 0;
    size_t unsentHeld_ = 0;    // the queue's copied bytes, lent ones not
    size_t frontWritten_ = 0;  // of outgoing_.front()
    size_t spaceLimit_ = 0;    // what the space waiter waits for
    bool writerRunning_ = false;
    std::chrono::steady_clock::time_point lastDrain_;
    bool sentFrame_ = false;
    boost::asio::steady_timer spaceTimer_;
    boost::asio::steady_timer idleTimer_;
    int64_t idleTimeout_ = 40;
    std::chrono::steady_clock::time_point lastActivity_;
    bool watchdogRunning_ = false;
    uint32_t frameLimit_ = maxFrameLengthBeforeHello;
    // Set when another connection pushed the budget over and this one held
    // the most: its reads fail and its sends close it from then on.
    std::atomic<bool> evicted_{false};
};

}  // namespace tulvo::ed2k
