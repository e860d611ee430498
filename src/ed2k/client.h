// One remote eDonkey peer as the network keeps it: where it is, what it told
// us, and its part in one download. Connecting and the exchange itself build
// on this record.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ed2k/wire.h"

namespace tulvo::ed2k {

class Connection;
class Ed2kTask;
class Network;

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

class Client : public std::enable_shared_from_this<Client> {
public:
    // address in wire order (first octet in the lowest byte); 0 while unknown.
    Client(Network& network, uint32_t address, uint16_t tcpPort);

    Network& network;
    uint32_t address = 0;
    uint16_t tcpPort = 0;
    std::string userHash;
    uint32_t clientId = 0;  // 1 to 0xFFFFFF: a low ID reached through its server
    Endpoint server;
    uint16_t cryptOptions = 0;
    uint16_t udpPort = 0;
    std::shared_ptr<Connection> connection;
    bool helloDone = false;
    bool outgoing = false;
    bool connecting = false;
    DownloadState downloadState = DownloadState::None;
    Ed2kTask* task = nullptr;  // not owned; the task detaches its clients before it goes
    uint32_t origin = 0;
    std::vector<bool> peerParts;
    bool peerComplete = false;
    bool sourcesAsked = false;
    uint16_t queueRank = 0;
    std::deque<std::pair<int64_t, int64_t>> pendingBlocks;
    int64_t nextAttempt = 0;  // steady clock, nanoseconds
    int32_t failures = 0;
    UploadState uploadState = UploadState::None;
    Ed2kTask* uploadTask = nullptr;

    bool hasConnection() const { return connection != nullptr; }
    // Unused by the network once nothing else holds it.
    bool isIdle() const
    {
        return !hasConnection() && downloadState == DownloadState::None && uploadState == UploadState::None;
    }

    void attachDownload(Ed2kTask* download, uint32_t sourceOrigin);
    void updateSource(const Endpoint& source, uint32_t lowId, const Endpoint& serverEndpoint);
    void dropDownload();
    // Starts or continues asking for the task's file.
    void ask();
    void setDownloadState(DownloadState state, int64_t seconds);
    void closeConnection(const std::string& reason);
    void tick(int64_t now);
    // "a.b.c.d:port", or the low ID while the address is unknown.
    std::string describe() const;
};

}  // namespace tulvo::ed2k
