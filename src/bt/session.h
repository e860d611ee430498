// The engine's one BitTorrent session. It owns the libtorrent session (kept
// behind Impl, so that this header needs no libtorrent), takes its settings
// from the global options, keeps the DHT state and the peer blocklist, and
// hands every alert to the engine's loop, where it reaches its task.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tulvo {
class Engine;
}

namespace tulvo::bt {

struct Blocklist;

class Session {
public:
    struct Impl;

    // Throws Error 28 for settings libtorrent cannot take (user agent, peer
    // id prefix, proxy).
    explicit Session(Engine& engine);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // After global options changed; only the BitTorrent ones matter.
    void applyOptions(const std::vector<std::string>& names);
    // Installs the filter unless it equals the one in place; the revision
    // counts the changes.
    uint64_t setPeerBlocklist(const Blocklist& blocklist);
    nlohmann::ordered_json status() const;
    // Saves the DHT state and ends the libtorrent session; once. Adds and
    // removals after it do nothing.
    void shutdown();

    Impl& impl() { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// The engine's session, made on first use and shut down by the engine
// before the eDonkey network and the curl client.
Session& session(Engine& engine);

}  // namespace tulvo::bt
