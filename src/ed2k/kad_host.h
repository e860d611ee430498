// What Kad needs of the node that owns it: our identity and ports, the
// downloads it finds sources for, the client map, the UDP socket, the store
// and the searches its keyword results go to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tulvo::ed2k {

class Client;
class Ed2kStateStore;
class Ed2kTask;
class SearchService;

class KadHost {
public:
    virtual const std::string& userHash() const = 0;
    virtual uint16_t tcpPort() const = 0;
    virtual uint16_t udpPort() const = 0;
    virtual void setPublicAddress(uint32_t address) = 0;
    virtual Ed2kTask* findTask(const std::string& fileHash) const = 0;
    virtual const std::map<std::string, Ed2kTask*>& tasks() const = 0;
    virtual std::shared_ptr<Client> getClient(uint32_t address, uint16_t port, uint32_t clientId) = 0;
    virtual void sendDatagram(uint32_t address, uint16_t port, const std::string& bytes) = 0;
    virtual Ed2kStateStore& store() = 0;
    virtual SearchService& searchService() = 0;

protected:
    ~KadHost() = default;
};

}  // namespace tulvo::ed2k
