// The per-host connection registry. Only hosts that refused connections
// carry a cap; every other download is allowed what it wants without any
// recomputation, so a scheduling pass costs a few map look-ups.
#include "http/host_registry.h"

#include <algorithm>
#include <vector>

namespace tulvo::http {

namespace {

constexpr int64_t second = 1'000'000'000;
// Without a refusal for this long, a capped host gets one more connection.
constexpr int64_t relaxAfter = 5 * second;
constexpr int64_t maxBackoff = 8 * second;

}  // namespace

// leave takes back exactly what is added here, so an entry's numbers must not change between the
// two calls or the host's sums drift.
void HostRegistry::join(const std::string& key, Download d, const HostEntry& entry)
{
    Load& load = loads[key];
    load.bySequence[entry.sequence] = d;
    load.active += entry.active;
    load.wanted += entry.wanted;
}

// Subtracts the numbers the entry holds now, so it must run before they are overwritten. The last
// download to leave takes the Load with it: a host in loads has at least one download, which
// remove and relax rely on to tell when a host can be forgotten.
void HostRegistry::leave(const std::string& key, Download, const HostEntry& entry)
{
    auto it = loads.find(key);
    if (it == loads.end())
        return;
    it->second.bySequence.erase(entry.sequence);
    it->second.active -= entry.active;
    it->second.wanted -= entry.wanted;
    if (it->second.bySequence.empty())
        loads.erase(it);
}

// Registers a download or updates a known one, which keeps its sequence and so its place in the
// sharing.
void HostRegistry::add(Download d, const std::string& host, int32_t wanted, int64_t remaining, int32_t active)
{
    wanted = std::max(wanted, 1);
    auto it = downloads.find(d);
    if (it == downloads.end()) {
        HostEntry entry;
        entry.sequence = nextSequence++;
        it = downloads.emplace(d, std::move(entry)).first;
        dirty = true;
    } else {
        HostEntry& old = it->second;
        // A change of active alone leaves the shares valid: recompute reads only the cap, wanted,
        // remaining and the order.
        if (!dirty && (old.host != host || old.wanted != wanted || old.remaining != remaining))
            dirty = true;
        leave(old.host, d, old);
    }
    HostEntry& entry = it->second;
    if (entry.host != host)
        entry.host = host;
    entry.wanted = wanted;
    entry.remaining = remaining;
    entry.active = active;
    join(host, d, entry);

    // More connections are running than the cap says: the server accepted
    // them, so the cap was too low.
    auto state = hosts.find(host);
    if (state != hosts.end() && state->second.cap > 0) {
        const int64_t running = loads[host].active;
        if (running > state->second.cap) {
            state->second.cap = static_cast<int32_t>(running);
            dirty = true;
        }
    }
}

void HostRegistry::remove(Download d)
{
    auto it = downloads.find(d);
    if (it == downloads.end())
        return;
    // A copy, as the entry that owns the string is erased before the last use of the key.
    const std::string key = it->second.host;
    leave(key, d, it->second);
    downloads.erase(it);
    allowances.erase(d);
    dirty = true;
    if (loads.find(key) == loads.end())
        hosts.erase(key);
}

// Splits the host's cap among its downloads. With cap 4 and two downloads wanting 4 each, 900 and
// 100 bytes left, both get one; the third goes to the first (900/2 against 100/2), and so does the
// fourth (900/3 against 100/2): 3 and 1.
void HostRegistry::recompute(const std::string& key, const HostState& state)
{
    auto load = loads.find(key);
    if (load == loads.end())
        return;
    struct Share {
        Download d;
        const HostEntry* entry;
        int32_t given;
    };
    std::vector<Share> list;
    list.reserve(load->second.bySequence.size());
    for (const auto& [sequence, d] : load->second.bySequence)
        list.push_back({d, &downloads.at(d), 0});

    // One connection each, oldest registration first, before any gets a second.
    int32_t left = state.cap;
    for (Share& share : list) {
        if (left == 0)
            break;
        share.given = 1;
        --left;
    }
    // The rest go one by one to whoever has the most bytes left per connection.
    while (left > 0) {
        Share* best = nullptr;
        double bestScore = 0;
        for (Share& share : list) {
            if (share.given < 1 || share.given >= share.entry->wanted)
                continue;
            // Bytes per connection if it got one more. An unknown length (-1) counts as 1 byte, so
            // such a download comes after the larger ones; on a tie the older registration wins.
            const double score = static_cast<double>(std::max<int64_t>(share.entry->remaining, 1))
                                 / static_cast<double>(share.given + 1);
            if (!best || score > bestScore) {
                best = &share;
                bestScore = score;
            }
        }
        // Each has all it wanted; the rest of the cap stays unused.
        if (!best)
            break;
        ++best->given;
        --left;
    }
    // A share of 0 is stored too: without an entry, allowance would answer with the full wanted.
    for (const Share& share : list)
        allowances[share.d] = share.given;
}

// Shares are worked out here, on the first question after a change, for all capped hosts at once.
// A download on an uncapped host has no entry and gets what it wants.
int32_t HostRegistry::allowance(Download d)
{
    auto it = downloads.find(d);
    if (it == downloads.end())
        return 0;
    if (dirty) {
        allowances.clear();
        for (const auto& [key, state] : hosts)
            if (state.cap > 0)
                recompute(key, state);
        dirty = false;
    }
    auto given = allowances.find(d);
    return given != allowances.end() ? given->second : it->second.wanted;
}

int64_t HostRegistry::retryAt(Download d) const
{
    auto it = downloads.find(d);
    if (it == downloads.end())
        return 0;
    auto state = hosts.find(it->second.host);
    return state != hosts.end() ? state->second.retryAt : 0;
}

void HostRegistry::onRefused(Download d, int64_t requestStart, int64_t now, int64_t earliestRetry)
{
    auto it = downloads.find(d);
    if (it == downloads.end())
        return;
    const std::string& key = it->second.host;
    HostState& state = hosts[key];
    // Done before the check below, so even a late refusal can lengthen the wait, though it leaves
    // cap and level alone.
    state.retryAt = std::max(state.retryAt, earliestRetry);
    // Sent before the last refusal was taken into account: it says nothing new.
    if (state.cap > 0 && requestStart < state.lastRefusal)
        return;
    auto load = loads.find(key);
    const int64_t running = load != loads.end() ? load->second.active : 0;
    // At least 1, since 0 would mean no cap.
    state.cap = static_cast<int32_t>(std::max<int64_t>(running, 1));
    // A refusal within 5 s of the last change of the cap climbs one level; a later one starts
    // again at 1.
    state.level = now - state.lastChange >= relaxAfter ? 1 : state.level + 1;
    state.lastChange = now;
    state.lastRefusal = now;
    // Levels 1 to 4 wait 1, 2, 4 and 8 s; higher ones stay at 8 s, and the inner limit keeps the
    // shift small.
    const int64_t backoff = std::min(second << (std::min(state.level, 6) - 1), maxBackoff);
    state.retryAt = std::max({now + backoff, state.retryAt, earliestRetry});
    dirty = true;
}

int32_t HostRegistry::activeOnHost(Download d) const
{
    auto it = downloads.find(d);
    if (it == downloads.end())
        return 0;
    auto load = loads.find(it->second.host);
    return load != loads.end() ? static_cast<int32_t>(load->second.active) : 0;
}

void HostRegistry::relax(int64_t now)
{
    for (auto it = hosts.begin(); it != hosts.end();) {
        auto load = loads.find(it->first);
        if (load == loads.end()) {
            it = hosts.erase(it);
            continue;
        }
        HostState& state = it->second;
        // One step per call at most, however long ago the last change was, as lastChange then
        // restarts the 5 s.
        if (state.cap > 0 && now - state.lastChange >= relaxAfter) {
            ++state.cap;
            // The cap no longer holds anyone back: with 8 wanted, going from 7 to 8 lifts it.
            if (state.cap >= load->second.wanted)
                state.cap = 0;
            state.level = 0;
            state.lastChange = now;
            dirty = true;
        }
        ++it;
    }
}

// The pointer is good until remove or relax forgets the host.
const HostState* HostRegistry::host(const std::string& key) const
{
    auto it = hosts.find(key);
    return it != hosts.end() ? &it->second : nullptr;
}

}  // namespace tulvo::http
