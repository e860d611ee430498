// Lets single-mirror downloads from one server share its connections fairly,
// and learns from the server's refusals how many connections it accepts: a
// refusal caps the host at what was running and backs it off; the cap grows
// back by one every 5 s without a refusal. One per HTTP client, used on the
// event loop only.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tulvo::http {

struct HostEntry {
    std::string host;
    int32_t wanted = 1;
    int64_t remaining = -1;  // bytes still needed; -1 when the length is unknown
    int32_t active = 0;      // connections with an accepted response
    int64_t sequence = 0;    // order of first registration
};

struct HostState {
    int32_t cap = 0;  // connections the server accepts; 0 = no cap
    int32_t level = 0;
    int64_t lastChange = 0;   // steady ns
    int64_t lastRefusal = 0;  // steady ns
    int64_t retryAt = 0;      // steady ns; no new connection before
};

class HostRegistry {
public:
    // The download that registers (its address).
    using Download = const void*;

    void add(Download d, const std::string& host, int32_t wanted, int64_t remaining, int32_t active);
    void remove(Download d);
    int32_t allowance(Download d);
    int64_t retryAt(Download d) const;
    void onRefused(Download d, int64_t requestStart, int64_t now, int64_t earliestRetry);
    int32_t activeOnHost(Download d) const;
    void relax(int64_t now);

    // For tests and status: what is known of a host, or null.
    const HostState* host(const std::string& key) const;
    bool registered(Download d) const { return downloads.count(d) != 0; }

private:
    // Sums over the downloads of one host, kept as they register, so no
    // answer has to walk every download.
    struct Load {
        std::map<int64_t, Download> bySequence;
        int64_t active = 0;
        int64_t wanted = 0;
    };

    void recompute(const std::string& key, const HostState& state);
    void join(const std::string& key, Download d, const HostEntry& entry);
    void leave(const std::string& key, Download d, const HostEntry& entry);

    std::map<Download, HostEntry> downloads;
    std::map<std::string, HostState> hosts;
    std::map<Download, int32_t> allowances;
    bool dirty = false;
    int64_t nextSequence = 0;
    std::map<std::string, Load> loads;
};

}  // namespace tulvo::http
