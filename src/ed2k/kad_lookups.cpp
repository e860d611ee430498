// The Kad node's lookups: walks toward a target through KadLookup, the
// requests its steps become, the answers fed back, time-outs and widening,
// the scheduling of source, publish and refresh lookups, and where results
// go (downloads and the search service). Also the node's own answers to
// source searches and publishes, and the routing state kept across restarts.
#include "ed2k/kad.h"

#include <algorithm>

#include "core/log.h"
#include "core/text.h"
#include "ed2k/clock.h"
#include "ed2k/ed2k_state_store.h"
#include "ed2k/kad_host.h"
#include "ed2k/kad_search.h"
#include "ed2k/kad_state.h"
#include "ed2k/md4.h"
#include "ed2k/obfuscation.h"
#include "ed2k/search_query.h"
#include "ed2k/search_service.h"
#include "ed2k/wanted_file.h"

namespace tulvo::ed2k {

namespace {

constexpr int64_t second = 1000000000LL;
constexpr int64_t requestTimeoutSeconds = 8;
constexpr int64_t lookupLimitNs = 45 * second;
constexpr int64_t publishLookupLimitNs = 140 * second;
constexpr int64_t widenAfterNs = 2 * second;
// A finished lookup that searched stays this long after the last answer:
// nodes split a large answer over several datagrams, and the later ones may
// be read after a tick.
constexpr int64_t answerLingerNs = 5 * second;
constexpr int64_t sourceLookupIdleNs = 600 * second;  // no clients yet
constexpr int64_t sourceLookupBusyNs = 3600 * second;
constexpr int64_t publishEveryNs = 18000 * second;
constexpr size_t maxRunningLookups = 5;
constexpr size_t maxStartCandidates = 50;
constexpr uint64_t maxPublishActs = 10;
constexpr uint64_t maxOtherActs = 20;
constexpr size_t maxStoredSources = 20000;
constexpr size_t maxAnswerEntries = 300;
// New sources taken from one node in one lookup: several times what an
// honest node answers (300), and a fraction of the sources a download may
// hold or queue, so that one node's list cannot be all a download tries.
constexpr size_t maxSourcesPerNode = 2000;
constexpr uint8_t maxPublishLoad = 100;
const std::string kadStateKey = "kad_state";

const char* purposeName(Kad::Purpose purpose)
{
    switch (purpose) {
    case Kad::Purpose::source:
        return "source";
    case Kad::Purpose::keyword:
        return "keyword";
    case Kad::Purpose::publish:
        return "publish";
    case Kad::Purpose::refresh:
        return "refresh";
    }
    return "";
}

const char* requestKindName(KadRequestKind kind)
{
    switch (kind) {
    case KadRequestKind::bootstrap:
        return "bootstrap";
    case KadRequestKind::sourceLookup:
        return "source lookup";
    case KadRequestKind::keywordLookup:
        return "keyword lookup";
    case KadRequestKind::refresh:
        return "refresh";
    case KadRequestKind::firewallCheck:
        return "firewall check";
    }
    return "request";
}

}  // namespace

// --- starting and driving

void Kad::startLookup(Purpose purpose, const std::string& target, unsigned long long fileSize,
                      const std::string& fileHash, unsigned long long searchGid)
{
    if (lookups.contains(target))
        return;
    std::vector<KadContact> candidates = routingTable.closest(target, maxStartCandidates, true);
    if (candidates.empty())
        candidates = routingTable.routers();
    if (candidates.empty())
        return;
    KadLookup::Filter filter;
    if (purpose != Purpose::refresh)
        filter = [target](const KadContact& contact) {
            return withinSearchTolerance(contact.id, target) || isPrivateAddress(contact.address);
        };
    const uint64_t maxActs = purpose == Purpose::publish ? maxPublishActs : maxOtherActs;
    const int64_t now = steadyNow();
    auto [it, inserted] = lookups.try_emplace(
        target, LookupState{purpose, KadLookup(purpose == Purpose::keyword, target, fileSize, std::move(filter), maxActs,
                                               KadLookup::defaultAlpha, KadLookup::defaultWidth),
                            fileHash, fileSize, searchGid, now, now, 0, {}, {}});
    sendLookupActions(it->second, it->second.lookup.addCandidates(candidates));
}

void Kad::sendLookupActions(LookupState& state, const std::vector<KadLookupAction>& actions)
{
    const std::string& target = state.lookup.target();
    const RequestKind kind = state.purpose == Purpose::keyword   ? RequestKind::keywordLookup
                             : state.purpose == Purpose::refresh ? RequestKind::refresh
                                                                 : RequestKind::sourceLookup;
    for (const KadLookupAction& action : actions) {
        const KadContact& contact = action.contact;
        if (action.kind == KadLookupAction::Query) {
            // Asks the contact for that many of its contacts nearest the target.
            const uint8_t type = state.purpose == Purpose::publish   ? 4
                                 : state.purpose == Purpose::refresh ? 11
                                                                     : 2;
            sendRequest(contact, kadop::request, encodeKadRequest(type, target, contact.id), kadop::response, kind,
                        target);
            continue;
        }
        switch (state.purpose) {
        case Purpose::source:
            state.searched.emplace(contact.address, contact.udpPort);
            sendRequest(contact, kadop::searchSource, encodeKadSourceSearch(target, 0, state.fileSize),
                        kadop::searchResponse, kind, target);
            break;
        case Purpose::keyword:
            state.searched.emplace(contact.address, contact.udpPort);
            sendRequest(contact, kadop::searchKeyword, encodeKadKeywordSearch(target, 0), kadop::searchResponse,
                        kind, target);
            break;
        case Purpose::publish:
            sendRequest(contact, kadop::publishSource,
                        encodeKadSourcePublish(target, {}, network.tcpPort(), kadIdFromHash(network.userHash()),
                                               state.fileSize, network.udpPort(), 1),
                        kadop::publishResponse, kind, target);
            break;
        case Purpose::refresh:
            break;
        }
    }
}

// The contact answered with contacts nearer the target.
void Kad::lookupAnswered(const KadContact& sender, const std::vector<KadContact>& contacts, const std::string& target,
                         int64_t now)
{
    auto found = lookups.find(target);
    if (found == lookups.end())
        return;
    found->second.lastProgressAt = now;
    sendLookupActions(found->second, found->second.lookup.onResponse(sender, contacts));
}

void Kad::onSearchResponse(const Incoming& in, std::string_view payload)
{
    KadSearchResults results;
    if (!decodeKadSearchResults(payload, results))
        return;
    auto found = lookups.find(results.target);
    if (auto request = pendingRequests.take(in.sender, kadop::searchResponse, results.target)) {
        if (found != lookups.end())
            found->second.lookup.actDone(request->contact);
    } else if (found == lookups.end() || !found->second.searched.contains({in.sender.host, in.sender.port})) {
        // Later datagrams of a split answer come without a pending request;
        // only a node this lookup searched may send them, or anyone could
        // push addresses and results into a running lookup.
        return;
    }
    if (found == lookups.end())
        return;
    found->second.lastProgressAt = in.now;
    found->second.resultCount += results.entries.size();
    onSearchResults(results, found->second, in.sender.host);
}

void Kad::onPublishResponse(const Incoming& in, std::string_view payload)
{
    KadPublishResponse response;
    if (!decodeKadPublishResponse(payload, response))
        return;
    auto request = pendingRequests.take(in.sender, kadop::publishResponse, response.target);
    if (!request)
        return;
    if (auto found = lookups.find(response.target); found != lookups.end())
        found->second.lookup.actDone(request->contact);
}

void Kad::onSearchResults(const KadSearchResults& results, LookupState& state, const std::string& sender)
{
    if (state.purpose == Purpose::keyword) {
        std::vector<SearchResult> converted = searchResultsFromKad(results.entries, "kad");
        for (SearchResult& result : converted)
            result.hash = kadIdFromHash(result.hash);
        network.searchService().onKadResults(state.searchGid, converted);
        return;
    }
    if (state.purpose != Purpose::source)
        return;
    WantedFile* file = network.findWantedFile(state.fileHash);
    if (!file || !file->downloading())
        return;
    uint32_t node = 0;
    try {
        node = parseIpv4(sender);
    } catch (const std::exception&) {
        node = 0;
    }
    size_t& taken = state.sourcesFrom[sender];
    size_t added = 0;
    for (const KadSource& source : parseKadSources(results)) {
        if (taken >= maxSourcesPerNode)
            break;
        if (source.sourceType != 1 && source.sourceType != 4)
            continue;
        if (file->offerSource(source.endpoint, 0, Endpoint{}, originKad, sourceVia(originKad, node))) {
            ++taken;
            ++added;
        }
    }
    log::debug("ED2K: Kad found {} sources of {}", added, escapeControlBytes(file->fileName()));
}

// --- time-outs and scheduling

void Kad::lookupRequestExpired(const KadPendingRequest& request)
{
    if (request.target.empty())
        return;
    auto found = lookups.find(request.target);
    if (found == lookups.end())
        return;
    if (request.expectedOpcode == kadop::response)
        sendLookupActions(found->second, found->second.lookup.onQueryFailed(request.contact));
    else
        found->second.lookup.actFailed(request.contact);
    log::debug("ED2K: Kad {} to {} timed out", requestKindName(request.kind), request.contact.address);
}

void Kad::endAndWidenLookups(int64_t now)
{
    for (auto it = lookups.begin(); it != lookups.end();) {
        const LookupState& state = it->second;
        const KadLookup& lookup = state.lookup;
        const int64_t limit = state.purpose == Purpose::publish ? publishLookupLimitNs : lookupLimitNs;
        const bool expired = now - state.startedAt > limit;
        const bool lingers = lookup.done() && !state.searched.empty() && now - state.lastProgressAt <= answerLingerNs;
        if (!expired && (!lookup.done() || lingers)) {
            ++it;
            continue;
        }
        log::debug("ED2K: Kad {} lookup {} {} after {} ms: {} asked, {} answered, {} searched, {} results",
                   purposeName(state.purpose), toHex(std::string_view(it->first).substr(0, 4)),
                   lookup.done() ? "finished" : "expired", (now - state.startedAt) / 1000000, lookup.queriesSent(),
                   lookup.responses(), lookup.actsStarted(), state.resultCount);
        it = lookups.erase(it);
    }
    for (auto& [target, state] : lookups) {
        // A finished lookup only listens; widening would reset the time its
        // last answer came.
        if (state.lookup.done() || now - state.lastProgressAt <= widenAfterNs)
            continue;
        state.lastProgressAt = now;
        sendLookupActions(state, state.lookup.widen());
    }
}

void Kad::scheduleLookups(int64_t now)
{
    const auto room = [this] { return lookups.size() < maxRunningLookups; };
    if (room())
        if (std::optional<std::string> target = routingTable.nextRefreshTarget(now / second))
            startLookup(Purpose::refresh, *target, 0, {}, 0);

    // Due when never done, or its pause has passed; then marked as done now.
    const auto due = [now](std::map<std::string, int64_t>& times, const std::string& hash, int64_t pause) {
        int64_t& last = times[hash];
        if (last != 0 && now - last <= pause)
            return false;
        last = now;
        return true;
    };
    network.forEachWantedFile([&](const WantedFile& file) {
        if (!room())
            return;
        const std::string& hash = file.fileHash();
        const std::string target = kadIdFromHash(hash);
        if (lookups.contains(target))
            return;
        const uint64_t size = file.fileLength();
        if (file.downloading()) {
            // A download whose sources never answered looks again as soon
            // as one that has none.
            const bool waiting = !file.hasReachableSource();
            if (due(lastSourceLookup, hash, waiting ? sourceLookupIdleNs : sourceLookupBusyNs))
                startLookup(Purpose::source, target, size, hash, 0);
        } else if (file.hasVerifiedPart() && !tcpFirewalled) {
            if (due(lastPublish, hash, publishEveryNs))
                startLookup(Purpose::publish, target, size, hash, 0);
        }
    });
    if (tcpFirewalled)
        return;
    // Downloads share their verified parts too.
    network.forEachWantedFile([&](const WantedFile& file) {
        if (!room() || !file.downloading() || !file.hasVerifiedPart())
            return;
        const std::string& hash = file.fileHash();
        int64_t& last = lastPublish[hash];
        const std::string target = kadIdFromHash(hash);
        if (lookups.contains(target) || (last != 0 && now - last <= publishEveryNs))
            return;
        last = now;
        startLookup(Purpose::publish, target, file.fileLength(), hash, 0);
    });
}

// --- keyword searches

bool Kad::startKeyword(Gid searchGid, const SearchQuery& query)
{
    const std::string keyword = kadKeyword(query);
    if (keyword.empty())
        return true;
    if (routingTable.contactCount() == 0)
        return false;
    const std::string target = kadIdFromHash(md4(keyword));
    // A new search for the same word takes over from an older one.
    lookups.erase(target);
    startLookup(Purpose::keyword, target, 0, {}, searchGid);
    return true;
}

void Kad::stopKeyword(Gid searchGid)
{
    std::erase_if(lookups, [&](const auto& entry) {
        return entry.second.purpose == Purpose::keyword && entry.second.searchGid == searchGid;
    });
}

// --- sources other nodes publish to us

void Kad::onSourcePublish(const Incoming& in, std::string_view payload)
{
    KadSourcePublish publish;
    if (!decodeKadSourcePublish(payload, publish))
        return;
    if (!withinSearchTolerance(publish.target, nodeId) && !isPrivateAddress(in.sender.host))
        return;
    // The address is the sender's own, whatever the entry claims.
    std::erase_if(publish.entry.tags, [](const Tag& tag) { return tag.nameId == kadtag::sourceAddress && tag.name.size() <= 1; });
    Tag address;
    address.nameId = kadtag::sourceAddress;
    address.wireType = 0x03;
    address.kind = Tag::Kind::Integer;
    address.integer = kadAddressValue(in.sender.host);
    publish.entry.tags.insert(publish.entry.tags.begin(), address);
    if (sourceStore.totalCount() < maxStoredSources)
        sourceStore.add(publish.target, std::move(publish.entry));
    const size_t load = std::min<size_t>(sourceStore.slice(publish.target, 0, 0).size(), maxPublishLoad);
    sendTo(in.sender, in.receiverKey, kadop::publishResponse,
           encodeKadPublishResponse(publish.target, static_cast<uint8_t>(load)));
}

void Kad::onSourceSearch(const Incoming& in, std::string_view payload)
{
    KadSourceSearch search;
    if (!decodeKadSourceSearch(payload, search))
        return;
    const std::vector<KadSearchEntry> entries =
        sourceStore.slice(search.target, search.start & 0x7FFF, maxAnswerEntries);
    if (entries.empty())
        return;
    // A 26-byte request buys many times its size: one answer budget per
    // request, and datagrams small enough to pass any path whole.
    if (!answerAllowed(in.address, in.now))
        return;
    std::vector<KadSearchEntry> chunk;
    size_t chunkBytes = 0;
    const size_t head = 2 * kadIdLength + 2;
    for (const KadSearchEntry& entry : entries) {
        const size_t bytes = writeKadSearchEntry(entry).size();
        if (!chunk.empty() && head + chunkBytes + bytes > maxAnswerBytes) {
            sendTo(in.sender, in.receiverKey, kadop::searchResponse, encodeKadSearchResults(nodeId, search.target, chunk));
            chunk.clear();
            chunkBytes = 0;
        }
        chunk.push_back(entry);
        chunkBytes += bytes;
    }
    sendTo(in.sender, in.receiverKey, kadop::searchResponse, encodeKadSearchResults(nodeId, search.target, chunk));
}

// --- the routing state kept across restarts

// The saved firewall flag is not applied: every start checks again.
void Kad::restoreState()
{
    const std::string stored = network.store().getMeta(kadStateKey);
    KadRoutingState state;
    if (stored.empty() || !decodeKadState(stored, state))
        return;
    try {
        KadRoutingTable table(state.ownId, kadDefaultBucketSize);
        table.restore(state);
        routingTable = std::move(table);
        nodeId = state.ownId;
        udpKeySecret = state.udpKeySecret;
        observedAddresses.insert(state.observedAddresses.begin(), state.observedAddresses.end());
    } catch (const std::exception& e) {
        log::warn("ED2K: Kad state discarded: {}", e.what());
        routingTable = KadRoutingTable(randomBytes(kadIdLength), kadDefaultBucketSize);
        nodeId.clear();
    }
}

// A failed write is logged by the store; an encoder limit reaches the caller.
void Kad::saveState()
{
    KadRoutingState state = routingTable.snapshot();
    state.udpKeySecret = udpKeySecret;
    state.tcpFirewalled = tcpFirewalled;
    state.observedAddresses.assign(observedAddresses.begin(), observedAddresses.end());
    network.store().setMeta(kadStateKey, encodeKadState(state));
    lastStateSave = steadyNow();
}

}  // namespace tulvo::ed2k
