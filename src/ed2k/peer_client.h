// One remote eDonkey peer as the network keeps it: where it is, what it told
// us, its connection and its part in one download. It connects (plainly or
// obfuscated), exchanges hellos, asks for the download's file, waits in the
// peer's queue and takes the blocks it requested. The file it fetches or
// shares it knows only as a PeerFile.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ed2k/messages.h"
#include "ed2k/packing.h"
#include "ed2k/wire.h"
#include "engine/interval_set.h"
#include "engine/speed_meter.h"

namespace tulvo::ed2k {

class PeerClientHost;
class Connection;
class PeerFile;

enum class DownloadState : int {
    None = 0,
    Idle = 1,
    Connecting = 2,
    Asking = 3,
    Queued = 4,
    Transferring = 5,
    NoNeededParts = 6,
    NoFile = 7,
};

// The reason text a state gives when it closes the connection.
const char* downloadStateName(DownloadState state);

enum class UploadState : int { None = 0, Waiting = 1, Slot = 2 };

class PeerClient : public std::enable_shared_from_this<PeerClient> {
public:
    // address in wire order (first octet in the lowest byte); 0 while unknown.
    PeerClient(PeerClientHost& network, uint32_t address, uint16_t tcpPort);
    ~PeerClient();

    PeerClientHost& network;
    uint32_t address = 0;
    uint16_t tcpPort = 0;
    std::string userHash;
    uint32_t clientId = 0;  // 1 to 0xFFFFFF: a low ID reached through its server
    Endpoint server;
    uint16_t cryptOptions = 0;  // 1 supports, 2 requests, 4 requires obfuscation
    uint16_t udpPort = 0;
    PeerFeatures peerFeatures;
    std::shared_ptr<Connection> connection;
    bool helloDone = false;
    bool outgoing = false;
    std::shared_ptr<PeerClient> mergedInto;  // took over our connection after its hello
    bool connecting = false;
    DownloadState downloadState = DownloadState::None;
    PeerFile* task = nullptr;  // not owned; the download detaches its clients before it goes
    uint32_t origin = 0;
    std::vector<bool> peerParts;  // empty while unknown or when the peer has it all
    bool peerComplete = false;
    bool sourcesAsked = false;
    bool hashSetAsked = false;
    uint16_t queueRank = 0;
    std::deque<std::pair<int64_t, int64_t>> pendingBlocks;  // oldest first, end exclusive
    // What each pending block has received: bytes sent twice count once, or
    // a block would end before its last bytes came and they would be asked again.
    std::map<int64_t, IntervalSet> receivedByBlock;
    std::map<int64_t, std::unique_ptr<Inflater>> inflaters;
    int64_t nextAttempt = 0;  // steady clock, nanoseconds
    int64_t lastData = 0;
    int64_t udpReaskSent = 0;  // 0: no UDP reask waits for its answer
    int32_t failures = 0;
    // The peer answered a hello since it became a source: it can be reached.
    bool reached = false;
    // Transferring with nothing asked: what is left is asked of others.
    bool waitingForOthers = false;
    // Block bytes the peer sent since it became a source: those we asked
    // for, and those we did not (a flood of them gets it dropped).
    uint64_t askedBytes = 0;
    uint64_t strayBytes = 0;
    SpeedMeter downloadSpeed;
    UploadState uploadState = UploadState::None;
    PeerFile* uploadTask = nullptr;  // the shared file the peer last asked for; not owned
    std::deque<std::pair<int64_t, int64_t>> uploadRequests;  // to send, oldest first, end exclusive, no two equal
    // The latest blocks sent in this slot on this connection: a peer asks
    // again for blocks still on their way, and those are not sent twice.
    std::deque<std::pair<int64_t, int64_t>> uploadSent;
    bool uploadLoopRunning = false;
    const Connection* uploadLoopConnection = nullptr;  // the connection the running loop serves
    bool slotPending = false;  // a slot given before the hello; announced after it
    uint64_t slotBytes = 0;  // file bytes sent in the current slot
    SpeedMeter uploadSpeed;
    bool firewallAckPending = false;  // sent after the hello

    bool hasConnection() const { return connection != nullptr; }
    // Unused by the network once nothing else holds it.
    bool isIdle() const
    {
        return !hasConnection() && downloadState == DownloadState::None && uploadState == UploadState::None;
    }
    bool isLowId() const { return ed2k::isLowId(clientId); }

    void attachDownload(PeerFile* download, uint32_t sourceOrigin);
    void updateSource(const Endpoint& source, uint32_t lowId, const Endpoint& serverEndpoint);
    void dropDownload();
    void setDownloadState(DownloadState state, int64_t seconds);
    void closeConnection(const std::string& reason);
    // Starts or continues asking the peer for the download's file.
    void ask();
    // Connects without changing the download state (a callback the server relayed).
    void connect();
    // Adopts a connection: an accepted one after its handshake, or one we opened.
    void acceptConnection(std::shared_ptr<Connection> adopted, bool weOpened);
    void tick(int64_t now);
    // One client datagram of protocol 0xC5 from the peer.
    void handleDatagram(uint8_t opcode, std::string_view payload);
    // Every packet of the connection comes here.
    void dispatch(const Frame& packet);
    // Both halves of the connection's end: state, blocks, back-off.
    void onDisconnected(const std::shared_ptr<Connection>& ended, const std::string& reason);
    // "a.b.c.d:port", or the low ID while the address is unknown.
    std::string describe() const;

    // The hello or hello answer we send; public for the tests of its layout.
    std::string helloPayload(bool withSizeByte) const;
    // What the peer's hello tells; throws "Bad hello".
    void applyHello(std::string_view payload, bool withSizeByte);

    // The upload side (peer_client_upload.cpp).
    static constexpr int64_t largestPartRequest = 552'960;
    // Ranges held to send: peers ask a few requests ahead, and each new range
    // is compared with those held, so a flood of requests is cut here.
    static constexpr size_t mostHeldRanges = 24;
    static constexpr size_t uploadPiece = 10'240;
    // The upload queue gives or ends our slot.
    void startUploadSlot();
    void endUploadSlot();
    void leaveUploadQueue();
    // Holds a slot and its peer has taken none of what we sent for this long.
    bool uploadStalled(int64_t now) const;
    // The Kad node asks us to confirm that the peer's TCP port is reachable.
    void sendFirewallCheckAck();
    // The file when we share some of it, else none.
    PeerFile* findSharedFile(const std::string& fileHash) const;
    // A source-exchange answer for the requester: empty when there is nothing to send.
    static std::string collectSources(const PeerClient* requester, const PeerFile& file, uint8_t version,
                                      bool secondForm);
    static std::string encodeFileNameAnswer(const PeerFile& file);

    // The download exchange.
    void sendFileRequests();
    void onPartData(int64_t begin, int64_t end, std::string_view data);
    void onPackedPart(int64_t begin, std::string_view packed);
    // More bytes we did not ask for than a few late blocks and a share of
    // what we did ask for: the source is dropped. True when it was.
    bool noteStray(size_t bytes);
    // Asks for blocks up to the outstanding limit while transferring and the
    // file's writes keep up; the download calls it again once they catch up.
    void requestBlocks();

private:
    struct Coroutines;
    friend struct Coroutines;
    struct UploadLoop;
    friend struct UploadLoop;

    void startOpenConnection();
    void handleEd2kPacket(const Frame& packet);
    void handleEmulePacket(const Frame& packet);
    // The download side's messages that carry more than a value.
    void onPartPacket(std::string_view payload, bool large);
    void onPackedPartPacket(std::string_view payload, bool large);
    void onFileStatusPacket(std::string_view payload);
    void onHashSetAnswer(std::string_view payload);
    void onMultipacketAnswer(std::string_view payload);
    // The peer gave us a slot in its upload queue, or ended it.
    void onUploadAccepted();
    void onSlotEnded();
    void sendHello(bool answer);
    void onHello(std::string_view payload);
    void afterHello();
    void onMuleInfo(std::string_view payload);
    void releaseBlocks();
    void backOff(DownloadState state);
    void send(uint8_t protocol, uint8_t opcode, std::string_view payload);

    // The upload side's requests; false for a packet that is not one.
    bool handleUploadPacket(const Frame& packet);
    void onFileNameRequest(std::string_view payload);
    void onStatusRequest(std::string_view payload);
    void onHashSetRequest(std::string_view payload);
    void onUploadRequest(std::string_view payload);
    void onPartRequest(std::string_view payload, bool large);
    void onSourceRequest(std::string_view payload, bool secondForm);
    void onSourceAnswer(std::string_view payload, bool secondForm);
    void onMultipacket(std::string_view payload, bool withSize);
    void onReask(std::string_view payload);
    void startUploadLoop();

    void onFileNameAnswer();
    void onFileStatus(const std::vector<bool>& parts, bool complete);
    void sendUploadRequest();
    void onQueueRank(uint16_t rank);
    void onBlockDone(std::pair<int64_t, int64_t> block);

    std::string fileHash() const;
    int64_t fileSize() const;
    bool taskDownloading() const;
};

}  // namespace tulvo::ed2k
