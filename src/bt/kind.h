// BitTorrent's kind as the program registers it before anything of
// libtorrent is loaded: the links and documents it takes, its feature, its
// service's rank and its remote methods' names. What needs libtorrent is
// reached through a Backend: in the program, the BitTorrent module
// (tulvex-bt.so beside the program), loaded the first time a magnet link,
// a torrent or one of the methods is used, so that the runs that need none
// do not pay for loading libtorrent; in the tests, the code linked in.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/protocol_kind.h"

namespace tulvo::bt {

class Backend {
public:
    virtual ~Backend() = default;

    // The download of a magnet link (Error 27 when it is malformed).
    virtual TaskPtr fromMagnet(Engine& engine, const std::string& link, const OptionsPtr& options) = 0;
    // The download of torrent data, with further web seeds.
    virtual TaskPtr fromTorrent(Engine& engine, std::string_view bytes, const std::vector<std::string>& webSeeds,
                                const OptionsPtr& options) = 0;
    // The same in stages (DocumentBuild), for callers that keep the loop free.
    virtual DocumentBuild stageTorrent(Engine& engine, const std::vector<std::string>& webSeeds,
                                       const OptionsPtr& options) = 0;
    // The torrent's files, one line each, after a line naming it.
    virtual std::string listing(const std::string& path, std::string_view bytes) = 0;
    // Its remote methods, each named as in remoteMethodNames.
    virtual std::vector<RemoteMethod> remoteMethods() = 0;
};

// The names of the remote methods, in their order, and whether each only reads.
struct MethodName {
    const char* name;
    bool changesNothing;
};
const std::vector<MethodName>& remoteMethodNames();

// The kind, its heavy parts taken from the backend the function gives (it
// may throw, and is asked again next time).
ProtocolKind describeKind(std::function<Backend&()> backend);

// The module's path: beside the running program (Error 1 when the
// program's own path cannot be read).
std::string modulePath();

}  // namespace tulvo::bt
