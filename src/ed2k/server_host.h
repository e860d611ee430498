// What the server session needs of the node that owns it besides a finder's
// share: the engine and the client ID the server gave us.
#pragma once

#include <cstdint>

#include "ed2k/source_host.h"

namespace tulvo {
class Engine;
}

namespace tulvo::ed2k {

class ServerHost : public SourceHost {
public:
    virtual Engine& engine() = 0;
    virtual uint32_t clientId() const = 0;

protected:
    ~ServerHost() = default;
};

}  // namespace tulvo::ed2k
