// What a finder of sources (the server session, Kad) needs of the node that
// owns it: our identity and port, the downloads it finds sources for and the
// client map the sources join.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace tulvo::ed2k {

class Client;
class Ed2kTask;

class SourceHost {
public:
    virtual const std::string& userHash() const = 0;
    virtual uint16_t tcpPort() const = 0;
    virtual void setPublicAddress(uint32_t address) = 0;
    virtual Ed2kTask* findTask(const std::string& fileHash) const = 0;
    virtual const std::map<std::string, Ed2kTask*>& tasks() const = 0;
    virtual std::shared_ptr<Client> getClient(uint32_t address, uint16_t port, uint32_t clientId) = 0;

protected:
    ~SourceHost() = default;
};

}  // namespace tulvo::ed2k
