// The program's node in the Kad network: it keeps the routing table and the
// routers, joins through bootstrap requests and hellos, answers other nodes,
// checks once an hour whether our TCP port is reachable and learns our
// public address. Network hands it every Kad datagram (plain, packed or
// obfuscated) and ticks it once a second.
//
// Anyone can forge a UDP sender, so the node never lets a small datagram buy
// a large answer without limit (answer budgets per address and overall) and
// opens TCP connections for firewall checks only to nodes it already knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/gid.h"
#include "ed2k/kad_lookup.h"
#include "ed2k/kad_packets.h"
#include "ed2k/kad_pending.h"
#include "ed2k/kad_routing.h"
#include "ed2k/wire.h"
#include "engine/task.h"

namespace tulvo::ed2k {

class KadHost;
struct KadSearchResults;
struct SearchQuery;

// The first four bytes of both ids, each a little-endian u32, XORed, are
// below 0x1000001: near enough to the target to store or search there.
bool withinSearchTolerance(std::string_view a, std::string_view b);

// Events allowed per address within one window and in all within another;
// older events are forgotten. Only allowed events are remembered, so its
// memory is bounded by the overall allowance.
struct KadRateGate {
    int64_t addressWindow = 0;  // nanoseconds
    size_t perAddress = 0;
    int64_t overallWindow = 0;  // nanoseconds
    size_t overall = 0;
    std::map<uint32_t, std::deque<int64_t>> recent;
    std::deque<int64_t> all;

    bool allow(uint32_t address, int64_t now);
    void forgetOld(int64_t now);
};

class Kad {
public:
    using RequestKind = KadRequestKind;

    // Answers to bootstrap, contact and source search requests: per sender
    // address and in all, within one second.
    static constexpr size_t answersPerAddress = 4;
    static constexpr size_t answersOverall = 200;
    // A search answer larger than this goes out in several datagrams.
    static constexpr size_t maxAnswerBytes = 8192;
    // Largest plain datagram we send: a UDP payload over IPv4 less the 16
    // bytes of obfuscation.
    static constexpr size_t maxDatagramBytes = 65507 - 16;

    explicit Kad(KadHost& network);
    ~Kad();
    Kad(const Kad&) = delete;
    Kad& operator=(const Kad&) = delete;

    // A nodes.dat file named by ed2k-node-list: its contacts become routers.
    void importNodes(const std::string& path);
    // A datagram whose first byte is no eD2k or Kad protocol byte; true when
    // it was an obfuscated Kad datagram and has been handled. address in wire order.
    bool tryObfuscated(uint32_t address, uint16_t port, const std::string& datagram);
    // A datagram whose first byte is 0xE4 (plain) or 0xE5 (packed).
    void handlePacket(uint32_t address, uint16_t port, const std::string& datagram);
    void tick(int64_t now);
    void saveState();
    // The peer at address sent the Kad TCP firewall acknowledgement; true
    // only for a peer we asked to test our port.
    bool confirmTcpPortOpen(uint32_t address);
    // The Kad half of a keyword search: true when its lookup started or its
    // keyword gives Kad nothing to look for; false while no contact is known.
    bool startKeyword(Gid searchGid, const SearchQuery& query);
    // Ends the keyword lookup of that search, if one runs.
    void stopKeyword(Gid searchGid);
    // "kadNodeCount", "kadRouterCount", "kadFirewalled", "kadObservedAddressCount".
    void writeStatus(Json& out) const;

    // --- sending, for the node and its lookups

    // Obfuscated with the contact's id when it speaks version 6 or later.
    void sendToContact(const KadContact& contact, uint8_t opcode, std::string_view payload);
    // An answer: obfuscated with the receiver's key when we know one.
    void sendTo(const Endpoint& to, uint32_t receiverKey, uint8_t opcode, std::string_view payload);
    // Recorded as pending even when nothing could be sent; it then times out.
    void sendRequest(const KadContact& contact, uint8_t opcode, std::string_view payload, uint8_t expectedOpcode,
                     RequestKind kind, const std::string& target);
    // The stored contact at that address and UDP port (buckets, then
    // routers), or an empty contact.
    KadContact knownContact(const Endpoint& endpoint) const;
    static KadContact makeContact(const Endpoint& endpoint, std::string id, uint16_t tcpPort, uint8_t version,
                                  uint32_t udpKey);
    // Whether one more answer that can be larger than its request may go to
    // this address now; the excess is dropped silently.
    bool answerAllowed(uint32_t address, int64_t now) { return answerGate.allow(address, now); }

    // --- lookups (kad_lookups.cpp)

    enum class Purpose : int32_t { source = 0, keyword = 1, publish = 2, refresh = 3 };

    struct LookupState {
        Purpose purpose = Purpose::source;
        KadLookup lookup;
        std::string fileHash;  // empty for keyword and refresh lookups
        uint64_t fileSize = 0;
        Gid searchGid = 0;  // the keyword search that started it
        int64_t startedAt = 0;
        int64_t lastProgressAt = 0;  // start, last answer, or last widening
        uint64_t resultCount = 0;
        // The nodes sent this lookup's search request: only they may send
        // the later datagrams of an answer, which come without a pending request.
        std::set<std::pair<std::string, uint16_t>> searched;
        // New sources each node gave this lookup; a node's are taken up to a cap.
        std::map<std::string, size_t> sourcesFrom;
    };

    // Nothing when a lookup runs for the target or no contact is known.
    void startLookup(Purpose purpose, const std::string& target, unsigned long long fileSize,
                     const std::string& fileHash, unsigned long long searchGid);
    void sendLookupActions(LookupState& state, const std::vector<KadLookupAction>& actions);
    // Keyword results to the search, sources to the download.
    void onSearchResults(const KadSearchResults& results, LookupState& state, const std::string& sender);
    // Run by the tick while the table holds a contact.
    void scheduleLookups(int64_t now);

    KadHost& network;
    KadRoutingTable routingTable;
    std::string nodeId;
    uint32_t udpKeySecret = 0;
    KadPendingRequests pendingRequests;
    uint64_t routerCursor = 0;
    bool tcpFirewalled = true;
    int64_t firewallCheckStarted = 0;
    int64_t tcpOpenConfirmed = 0;
    std::set<uint32_t> firewallCheckers;  // wire order
    std::set<std::string> observedAddresses;
    int64_t lastStateSave = 0;
    // When (seconds) we last sent each endpoint a bootstrap request or a
    // hello, by endpoint and opcode: nodes drop and ban senders that ask
    // them the same every second.
    std::map<std::tuple<std::string, uint16_t, uint8_t>, int64_t> lastAsked;
    std::map<std::string, LookupState> lookups;  // by target
    KadSourceStore sourceStore;
    std::map<std::string, int64_t> lastSourceLookup;  // by file hash
    std::map<std::string, int64_t> lastPublish;
    KadRateGate answerGate;
    // Firewall checks we act on by connecting: once per address in ten
    // minutes, a few a minute in all.
    KadRateGate firewallGate;

private:
    // What a received message's handler knows besides its payload.
    struct Incoming {
        Endpoint sender;
        uint32_t address = 0;  // wire order
        uint8_t opcode = 0;
        uint32_t receiverKey = 0;  // for answers: the known sender's key, else 0
        int64_t now = 0;
    };
    struct Handler {
        uint8_t opcode;
        void (Kad::*handle)(const Incoming& in, std::string_view payload);
    };
    static const Handler handlers[];

    void dispatch(const Incoming& in, std::string_view payload);
    void onBootstrapRequest(const Incoming& in, std::string_view payload);
    void onBootstrapResponse(const Incoming& in, std::string_view payload);
    void addHelloSender(const Incoming& in, const KadHello& hello);
    void onHelloRequest(const Incoming& in, std::string_view payload);
    void onHelloResponse(const Incoming& in, std::string_view payload);
    void onContactRequest(const Incoming& in, std::string_view payload);
    void onContactResponse(const Incoming& in, std::string_view payload);
    void onFirewallCheckRequest(const Incoming& in, std::string_view payload);
    void onFirewallCheckResponse(const Incoming& in, std::string_view payload);
    void onFirewallAck(const Incoming& in, std::string_view payload);
    void onPing(const Incoming& in, std::string_view payload);
    void onSourceSearch(const Incoming& in, std::string_view payload);
    void onSearchResponse(const Incoming& in, std::string_view payload);
    void onSourcePublish(const Incoming& in, std::string_view payload);
    void onPublishResponse(const Incoming& in, std::string_view payload);

    // The contacts of an answer that count: at most wanted, never our own id.
    std::vector<KadContact> answeredContacts(const Incoming& in, const std::vector<KadContact>& listed,
                                             size_t wanted) const;
    // The lookup of the target, if one runs, hears the sender's contacts.
    void lookupAnswered(const KadContact& sender, const std::vector<KadContact>& contacts, const std::string& target,
                        int64_t now);
    void lookupRequestExpired(const KadPendingRequest& request);
    // Ends lookups that are done or too old and widens those without progress.
    void endAndWidenLookups(int64_t now);
    // The saved routing state, read at construction; a record that does not
    // read leaves the node fresh.
    void restoreState();

    // Request time-outs: contacts that did not answer are reported to the table.
    void checkTimeouts(int64_t now);
    void bootstrap(int64_t now);
    void checkFirewall(int64_t now);
    // False when this endpoint was asked the same within the pause.
    bool mayAsk(const KadContact& contact, uint8_t opcode, int64_t seconds);
    std::string helloPayload() const;
};

}  // namespace tulvo::ed2k
