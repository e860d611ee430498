// One TCP connection to an eDonkey peer or server: frames in and out, one
// writer draining a queue of frames, an idle watchdog, and the optional RC4
// obfuscation set up by one of three handshakes. Everything runs as
// coroutines on the engine's loop; coroutines hold the connection alive.
// Included only by the peer client, the network and their tests.
#pragma once

#include <utility>  // before awaitable.hpp, which uses std::exchange

#include <chrono>
#include <cstdint>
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
    const boost::asio::ip::tcp::endpoint& remoteEndpoint() const { return remote_; }
    bool obfuscated() const { return receiveCipher_.has_value(); }

    void close();
    // Queues one frame; nothing when closed.
    void send(uint8_t protocol, uint8_t opcode, std::string_view payload);
    boost::asio::awaitable<Packet> readPacket();

    boost::asio::awaitable<void> clientHandshake(std::string peerHash);
    boost::asio::awaitable<void> serverHandshake();
    boost::asio::awaitable<void> incomingHandshake(std::string ourHash);

    void setTimeout(int64_t seconds);
    // The other side has identified itself: frames up to 8 MiB are read from now on.
    void allowLargeFrames() { frameLimit_ = maxFrameLength; }
    boost::asio::awaitable<void> waitForSpace(size_t limit);
    boost::asio::awaitable<void> writeRaw(std::string bytes);
    boost::asio::awaitable<void> readExact(uint8_t* buffer, size_t count, bool decrypt);

    size_t queuedBytes() const { return pending_.size() + inFlight_.size(); }

private:
    void setKeys(const std::string& sendKey, const std::string& receiveKey);
    void encryptOutgoing(std::string& bytes);
    void startWriter();
    void wakeSpaceWaiter();
    static boost::asio::awaitable<void> writer(std::shared_ptr<Connection> self);
    static boost::asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);

    Socket socket_;
    boost::asio::ip::tcp::endpoint remote_;
    std::optional<Rc4State> sendCipher_;
    std::optional<Rc4State> receiveCipher_;
    std::optional<uint8_t> pendingFirstByte_;
    std::string pending_;
    std::string inFlight_;
    bool writerRunning_ = false;
    boost::asio::steady_timer spaceTimer_;
    boost::asio::steady_timer idleTimer_;
    int64_t idleTimeout_ = 40;
    std::chrono::steady_clock::time_point lastActivity_;
    bool watchdogRunning_ = false;
    uint32_t frameLimit_ = maxFrameLengthBeforeHello;
};

}  // namespace tulvo::ed2k
