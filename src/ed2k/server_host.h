// What the server session needs of the node that owns it: our identity and
// port, the downloads it asks sources for, the client map and the engine.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tulvo {
class Engine;
}

namespace tulvo::ed2k {

class Client;
class Ed2kTask;

class ServerHost {
public:
    virtual Engine& engine() = 0;
    virtual const std::string& userHash() const = 0;
    virtual uint32_t clientId() const = 0;
    virtual uint16_t tcpPort() const = 0;
    virtual void setPublicAddress(uint32_t address) = 0;
    virtual Ed2kTask* findTask(const std::string& fileHash) const = 0;
    virtual const std::map<std::string, Ed2kTask*>& tasks() const = 0;
    virtual std::shared_ptr<Client> getClient(uint32_t address, uint16_t port, uint32_t clientId) = 0;

protected:
    ~ServerHost() = default;
};

}  // namespace tulvo::ed2k
