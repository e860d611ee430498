// What a download needs of the node: registration by file hash, the server,
// list and nodes.dat sources its options name, its stored progress, our own
// address and port (to skip ourselves as a source), the client map, and the
// node's status keys.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/task.h"

namespace tulvo {
class Engine;
}

namespace tulvo::ed2k {

class PeerClient;
class Ed2kStateStore;
class Ed2kTask;

class TaskHost {
public:
    virtual void addTask(Ed2kTask& task, const std::string& fileHash) = 0;
    virtual void removeTask(Ed2kTask& task, const std::string& fileHash) = 0;
    virtual Ed2kTask* findTask(const std::string& fileHash) const = 0;
    virtual void addSources(const std::string& servers, const std::string& serverList, const std::string& nodeList) = 0;
    virtual Ed2kStateStore& store() = 0;
    virtual uint32_t clientId() const = 0;
    virtual uint16_t tcpPort() const = 0;
    virtual std::optional<uint32_t> publicAddress() const = 0;
    virtual std::shared_ptr<PeerClient> getClient(uint32_t address, uint16_t port, uint32_t clientId) = 0;
    virtual void status(Json& out) const = 0;

protected:
    ~TaskHost() = default;
};

// "state.db" in the "ed2k" state sub-directory, which the node's store opens.
std::string storeFilePath(Engine& engine);
// The engine's eDonkey node, made on first use.
TaskHost& taskHost(Engine& engine);
// The node when something in this run made it; never made here.
TaskHost* existingTaskHost(Engine& engine);

}  // namespace tulvo::ed2k
