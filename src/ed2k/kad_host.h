// What Kad needs of the node that owns it besides a finder's share: our UDP
// port and socket, the store and the searches its keyword results go to.
#pragma once

#include <cstdint>
#include <string>

#include "ed2k/source_host.h"

namespace tulvo::ed2k {

class Ed2kStateStore;
class SearchService;

class KadHost : public SourceHost {
public:
    virtual uint16_t udpPort() const = 0;
    virtual void sendDatagram(uint32_t address, uint16_t port, const std::string& bytes) = 0;
    virtual Ed2kStateStore& store() = 0;
    virtual SearchService& searchService() = 0;

protected:
    ~KadHost() = default;
};

}  // namespace tulvo::ed2k
