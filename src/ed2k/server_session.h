// The node's server side: the list of known eD2k servers, the round robin
// of connection attempts (at most three at once, one a second) with its
// back-off, and the one logged-in server connection through which we learn
// our client ID, offer our files, ask for sources, forward callback requests
// and keyword searches. Runs on the engine's loop; the attempt coroutines
// and the socket state live in the .cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/task.h"
#include "ed2k/server_list.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

class ServerHost;

// No more servers than this are kept; servers named by ed2k-server are
// always taken, those from files and received lists only while there is room.
inline constexpr size_t maxServerCount = 1000;

class ServerSession {
public:
    explicit ServerSession(ServerHost& network);
    ~ServerSession();
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;

    // Once a second, first of the node's tick: offers and source requests
    // while logged in, else perhaps one new connection attempt.
    void tick(int64_t now);
    // Closes every attempt and the connection; no attempt starts afterwards.
    void stop();

    // Merges servers into the list; preferred ones go before all others.
    // Returns how many of the entries the list holds now.
    size_t addServers(const std::vector<ServerEntry>& entries, bool preferred);
    // A server-list file (ed2k-server-list), read on the work pool; its
    // servers join the list afterwards, and the log tells how many of those
    // it lists were kept.
    void readServerList(const std::string& path);
    ServerState* findServer(const std::string& key);
    const std::vector<ServerState>& servers() const { return servers_; }

    bool loggedIn() const { return loggedIn_; }
    // Attempts started and not yet connected: at most three.
    size_t pendingAttempts() const;
    // The ID of the last ID change; below 0x1000000 a low ID.
    uint32_t clientId() const { return clientId_; }
    uint32_t serverFlags() const { return serverFlags_; }
    bool lowId() const { return clientId_ < 0x1000000; }
    // The server we are logged in to, else nothing.
    std::optional<Endpoint> currentServer() const;

    // The set of downloads changed: offer our files again at the next tick.
    void reofferPending() { offerPending_ = true; }
    bool offerPending() const { return offerPending_; }
    // Asks our server to have a low-ID peer call us; false when we are not
    // logged in, have a low ID ourselves, or the peer is on another server.
    bool requestCallback(uint32_t lowId, const Endpoint& peerServer);
    // Sends an encoded search expression (opcode 0x16); false when not logged
    // in. Size terms may be 64-bit when largeSearchSizes().
    bool sendSearch(std::string_view expression);
    bool largeSearchSizes() const { return (serverFlags_ & 0x100) != 0; }
    bool requestMoreResults();

    // "serverCount", "connectedServerCount" and, while logged in, the server's keys.
    void writeStatus(Json& out) const;

    // Set by the node: search answers (0x33 payloads) go to the search
    // service; a running search keeps the server side active as a download does.
    std::function<void(std::string_view payload)> onSearchResults;
    std::function<bool()> searchActive;

    // One connection attempt's failure: back-off and log.
    void serverFailed(const std::string& key, const std::string& reason);
    void offerFiles();
    // One message from the server; public for the tests of the handling.
    void handleMessage(const Packet& packet);
    // The messages that carry more than a value.
    void onServerList(std::string_view payload);
    void onCallbackRequested(std::string_view payload);
    void onServerIdent(std::string_view payload);
    void onFoundSources(std::string_view payload, bool crypt);
    void onIdChange(uint32_t clientId, uint32_t flags);
    // Queues one eDonkey message to the server; nothing without a connection.
    void send(uint8_t opcode, std::string_view payload);

private:
    struct Impl;
    friend struct Impl;

    void requestSources(int64_t now);

    ServerHost& network_;
    std::vector<ServerState> servers_;
    std::unordered_set<std::string> keys_;  // of servers_
    std::unique_ptr<Impl> impl_;  // pending attempts and the connection
    std::string currentKey_;
    bool loggedIn_ = false;
    bool stopping_ = false;
    uint32_t clientId_ = 0;
    uint32_t serverFlags_ = 0;
    std::string serverName_;
    uint32_t users_ = 0;
    uint32_t files_ = 0;
    std::map<std::string, int64_t> sourceRequests_;  // file hash -> when last asked; 0 never
    int64_t lastOffer_ = 0;
    bool offerPending_ = true;
    uint64_t cursor_ = 0;
};

// The wait before a server that failed this many times in a row is tried
// again: 30 s doubled per failure, at most 1800 s.
int64_t serverBackOffSeconds(int32_t failures);

// --- the codecs of the server messages (server_messages.cpp)

struct FoundSource {
    Endpoint endpoint;
    uint32_t clientId = 0;  // the address exactly as read: a low ID for a firewalled source
};

std::string encodeLoginRequest(std::string_view userHash, uint32_t clientId, uint16_t tcpPort,
                               std::string_view clientName);
// 20 bytes below 4 GiB, else 28; throws for a hash that is not 16 bytes
// and for a size of 2^63 or more.
std::string encodeSourceRequest(std::string_view fileHash, uint64_t size);
bool decodeServerList(std::string_view payload, std::vector<Endpoint>& servers);
bool decodeServerStatus(std::string_view payload, uint32_t& users, uint32_t& files);
bool decodeCallbackRequested(std::string_view payload, Endpoint& peer);
bool decodeServerMessage(std::string_view payload, std::string& text);
// Throws "Bad ID change" for fewer than 4 bytes.
bool decodeIdChange(std::string_view payload, uint32_t& clientId, uint32_t& flags);
// Throws "Truncated ED2K data." when the tags end early.
bool decodeServerIdent(std::string_view payload, std::string& name, std::string& description);
bool decodeFoundSources(std::string_view payload, std::string_view fileHash, bool withCryptOptions,
                        std::vector<FoundSource>& sources);

}  // namespace tulvo::ed2k
