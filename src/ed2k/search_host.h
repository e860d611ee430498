// What keyword searches need of the node that owns them: the engine, and
// the server session and Kad they ask.
#pragma once

namespace tulvo {
class Engine;
}

namespace tulvo::ed2k {

class Kad;
class ServerSession;

class SearchHost {
public:
    virtual Engine& engine() = 0;
    virtual ServerSession& serverSession() = 0;
    virtual Kad& kad() = 0;

protected:
    ~SearchHost() = default;
};

}  // namespace tulvo::ed2k
