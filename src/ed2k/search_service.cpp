/*
 * Runs keyword searches on the eD2k server and Kad at once and merges what both find. start()
 * files a search under a new GID, and launch() hands it to both networks through links_; tick()
 * repeats whichever hand-over has not succeeded, ends searches at their deadline and later deletes
 * them. Kad results arrive with their GID, while server answers carry none and go to the search in
 * serverSearchGid_. Both end in mergeResults(), which filters, merges and counts bytes. keptBytes_
 * stays the sum of the searches' bytes because entries leave searches_ through erase().
 */
#include "ed2k/search_service.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/log.h"
#include "core/text.h"
#include "ed2k/clock.h"
#include "ed2k/ed2k_link.h"
#include "ed2k/kad.h"
#include "ed2k/search_host.h"
#include "ed2k/server_session.h"
#include "engine/engine.h"

namespace tulvo::ed2k {

namespace {

// Kad results come with an empty link, so theirs is built anew for each answer, from the stored
// hash and without sources.
std::string linkOf(const SearchResult& result)
{
    if (!result.link.empty())
        return result.link;
    Ed2kLink link;
    link.name = result.name;
    link.size = result.size;
    link.fileHash = result.hash;
    return formatEd2kLink(link);
}

// What a kept result takes; the stored copy holds no tags or sources.
size_t keptBytesOf(const SearchResult& r)
{
    return sizeof(SearchResult) + r.hash.size() + r.name.size() + r.fileType.size() + r.extension.size()
        + r.mediaArtist.size() + r.mediaAlbum.size() + r.mediaTitle.size() + r.mediaLength.size()
        + r.mediaCodec.size() + r.sourceNetwork.size() + r.link.size();
}

// About what a result adds to an RPC answer: its texts, the hash in hex,
// a link made for it, the keys and the numbers.
size_t answerBytesOf(const SearchResult& r)
{
    // keptBytesOf() counts the struct itself, which is not sent, so its size is taken off again. A
    // missing link is estimated at three bytes per name byte, room for percent-escapes, plus 80
    // for the rest: a 50-byte name adds 230.
    constexpr size_t keysAndNumbers = 400;
    return keysAndNumbers + keptBytesOf(r) - sizeof(SearchResult) + (r.link.empty() ? 3 * r.name.size() + 80 : 0);
}

// Sizes and counts go out as decimal strings, since a client that reads JSON numbers as doubles
// would lose digits above 2^53.
Json resultJson(const SearchResult& result)
{
    Json out = Json::object();
    out["hash"] = toHex(result.hash);
    out["name"] = result.name;
    out["length"] = std::to_string(result.size);
    out["sourceCount"] = std::to_string(result.sourceCount);
    out["completeSourceCount"] = std::to_string(result.completeSourceCount);
    out["fileType"] = result.fileType;
    out["extension"] = result.extension;
    out["mediaArtist"] = result.mediaArtist;
    out["mediaAlbum"] = result.mediaAlbum;
    out["mediaTitle"] = result.mediaTitle;
    out["mediaLength"] = result.mediaLength;
    out["mediaBitrate"] = std::to_string(result.mediaBitrate);
    out["mediaCodec"] = result.mediaCodec;
    out["sourceNetwork"] = result.sourceNetwork;
    out["ed2kLink"] = linkOf(result);
    return out;
}

}  // namespace

// The lambdas hold the host by reference, so it must outlive this service.
SearchService::SearchService(SearchHost& network)
    : SearchService(Links{
          [] { return steadyNow(); },
          [&network](Gid gid) { return network.engine().findTask(gid) != nullptr; },
          [&network](const SearchQuery& query) {
              // The query is encoded at each send, not once in start(), because the encoding
              // depends on whether the current session takes large sizes.
              ServerSession& session = network.serverSession();
              return session.loggedIn() &&
                     session.sendSearch(encodeSearchExpression(query, session.largeSearchSizes()));
          },
          [&network] { return network.serverSession().requestMoreResults(); },
          [&network](Gid gid, const SearchQuery& query) { return network.kad().startKeyword(gid, query); },
          [&network](Gid gid) { network.kad().stopKeyword(gid); },
      })
{
}

SearchService::SearchService(Links links) : links_(std::move(links)) {}

SearchService::~SearchService() = default;

Gid SearchService::start(const SearchQuery& query, uint64_t timeoutSeconds)
{
    // One GID names the search here, its Kad lookup and possibly a download, so a new one is drawn
    // until neither a search nor a download holds it.
    Gid gid = newGid();
    while (searches_.count(gid) != 0 || links_.gidTaken(gid))
        gid = newGid();
    Search& search = searches_[gid];
    search.query = query;
    search.startOrder = ++startCount_;
    // Seconds become nanoseconds to match links_.now(): a timeout of 60 adds 60,000,000,000.
    search.deadline = links_.now() + static_cast<int64_t>(timeoutSeconds) * 1000000000LL;
    launch(gid, search);
    return gid;
}

void SearchService::launch(Gid gid, Search& search)
{
    // The server answers only its latest search, so the answers that follow
    // belong to this one from now on.
    if (!search.serverSent && links_.sendSearch(search.query)) {
        search.serverSent = true;
        serverSearchGid_ = gid;
        serverSearchActive_ = true;
    }
    if (!search.kadStarted)
        search.kadStarted = links_.startKeyword(gid, search.query);
}

// now must come from the same clock as links_.now(), since deadlines are set from that one.
void SearchService::tick(int64_t now)
{
    for (auto it = searches_.begin(); it != searches_.end();) {
        const Gid gid = it->first;
        Search& search = it->second;
        if (search.active) {
            if (now >= search.deadline) {
                search.active = false;
                search.finishedAt = now;
                links_.stopKeyword(gid);
            } else if (!search.serverSent || !search.kadStarted) {
                // Not logged in, or Kad without contacts: retried until the deadline.
                launch(gid, search);
            }
        }
        // A search that ended in this pass has an age of 0 and stays. One woken by more() gets a
        // new finishedAt when it ends again, so its hour starts over.
        if (!search.active && now - search.finishedAt > keepFinishedNs) {
            it = erase(it);
        } else {
            ++it;
        }
    }
}

bool SearchService::more(Gid gid)
{
    auto found = searches_.find(gid);
    if (found == searches_.end() || !serverSearchActive_ || gid != serverSearchGid_ || !found->second.moreResults)
        return false;
    Search& search = found->second;
    // Cleared until the next server answer sets it again, so a second call before that answer
    // returns false.
    search.moreResults = false;
    // The search may have finished already; being active again keeps tick() from deleting it while
    // the answer is on its way.
    search.active = true;
    search.deadline = links_.now() + moreResultsNs;
    return links_.requestMoreResults();
}

bool SearchService::remove(Gid gid)
{
    if (serverSearchActive_ && gid == serverSearchGid_)
        serverSearchActive_ = false;
    links_.stopKeyword(gid);
    auto found = searches_.find(gid);
    if (found == searches_.end())
        return false;
    erase(found);
    return true;
}

// Takes the search's bytes off the total and returns the next iterator, which tick() needs to go
// on with its loop. It does not stop the Kad lookup: callers do that first.
SearchService::Searches::iterator SearchService::erase(Searches::iterator it)
{
    if (serverSearchActive_ && it->first == serverSearchGid_)
        serverSearchActive_ = false;
    keptBytes_ -= it->second.bytes;
    return searches_.erase(it);
}

// With searches started as 1, 2 and 3 and number 1 being filled, 2 goes first, then 3 if the total
// is still too high.
void SearchService::keepWithinBudget(Gid filling)
{
    while (keptBytes_ > maxKeptBytes) {
        auto oldest = searches_.end();
        for (auto it = searches_.begin(); it != searches_.end(); ++it) {
            const bool older = oldest == searches_.end() || it->second.startOrder < oldest->second.startOrder;
            if (it->first != filling && older)
                oldest = it;
        }
        // Only the search being filled is left: it stays, even over budget, because the callers
        // still hold a reference to it.
        if (oldest == searches_.end())
            return;
        const Gid gid = oldest->first;
        log::info("ED2K: search {} dropped: the results of all searches take more than {} bytes", formatGid(gid),
                  maxKeptBytes);
        links_.stopKeyword(gid);
        erase(oldest);
    }
}

void SearchService::onServerAnswer(std::string_view payload)
{
    SearchResultBatch batch;
    if (parseServerSearchResults(payload, batch, "server"))
        onServerResults(batch);
}

void SearchService::onServerResults(const SearchResultBatch& batch)
{
    // Reaching the deadline does not clear this flag, only removal or erasure does, so a late
    // answer still lands in its finished search.
    if (!serverSearchActive_)
        return;
    auto found = searches_.find(serverSearchGid_);
    if (found == searches_.end())
        return;
    mergeResults(found->first, found->second, batch.results);
    // found is still valid here: merging may drop other searches but not this one, and erasing
    // from a std::map leaves other iterators intact.
    found->second.moreResults = batch.more;
}

void SearchService::onKadResults(Gid gid, const std::vector<SearchResult>& results)
{
    auto found = searches_.find(gid);
    if (found != searches_.end())
        mergeResults(gid, found->second, results);
}

// The filters run before the duplicate check, so a result that fails them does not raise the
// counts of a file already kept.
void SearchService::mergeResults(Gid gid, Search& search, const std::vector<SearchResult>& results)
{
    const size_t before = search.bytes;
    const SearchQuery& query = search.query;
    for (const SearchResult& result : results) {
        if (result.hash.size() != hashLength)
            continue;
        const auto size = static_cast<int64_t>(result.size);
        // A limit of 0 means no limit. A result without a size tag has size 0 and fails any
        // minimum.
        if ((query.minSize > 0 && size < query.minSize) || (query.maxSize > 0 && size > query.maxSize))
            continue;
        if (result.sourceCount < query.minSourceCount || result.completeSourceCount < query.minCompleteSourceCount)
            continue;
        if (!query.extension.empty() && !iequals(result.extension, query.extension))
            continue;
        auto known = std::find_if(search.results.begin(), search.results.end(),
                                  [&](const SearchResult& r) { return r.hash == result.hash; });
        if (known != search.results.end()) {
            // The larger count wins, not the sum, as both networks may know the same sources: 12
            // and 30 give 30. This also works when the search is full, since nothing is added.
            known->sourceCount = std::max(known->sourceCount, result.sourceCount);
            known->completeSourceCount = std::max(known->completeSourceCount, result.completeSourceCount);
            if (known->sourceNetwork != result.sourceNetwork)
                known->sourceNetwork = "both";
        } else if (search.results.size() < maxResults) {
            // The answer's tags and sources are read into the fields and the link; not kept twice.
            SearchResult& kept = search.results.emplace_back(result);
            kept.tags.clear();
            kept.tags.shrink_to_fit();
            kept.sources.clear();
            kept.sources.shrink_to_fit();
            search.bytes += keptBytesOf(kept);
        }
    }
    // Only the growth is added: a search going from 1,000 to 1,600 bytes adds 600. The total must
    // be right before keepWithinBudget() reads it.
    keptBytes_ += search.bytes - before;
    if (search.bytes != before)
        keepWithinBudget(gid);
}

std::optional<Json> SearchService::results(Gid gid) const
{
    auto found = searches_.find(gid);
    if (found == searches_.end())
        return std::nullopt;
    const Search& search = found->second;
    Json out = Json::object();
    out["gid"] = formatGid(gid);
    out["status"] = search.active ? "active" : "complete";
    out["moreResults"] = search.moreResults;
    // An answer of every result can be megabytes that the loop builds while
    // everything else waits: it stops at about maxAnswerBytes.
    Json list = Json::array();
    size_t answerBytes = 0;
    for (const SearchResult& result : search.results) {
        // Counted before the result is built, so the one that would cross the limit is left out.
        // At 500 bytes each, 4,194 results fit into 2 MiB.
        answerBytes += answerBytesOf(result);
        if (answerBytes > maxAnswerBytes) {
            // Only the answer's flag changes; the search's own, which more() checks, stays as the
            // server set it.
            out["moreResults"] = true;
            break;
        }
        list.push_back(resultJson(result));
    }
    out["results"] = std::move(list);
    return out;
}

bool SearchService::anyActive() const
{
    return std::any_of(searches_.begin(), searches_.end(), [](const auto& entry) { return entry.second.active; });
}

// Goes by what the server last said, not by answers cut short in results().
bool SearchService::anyMoreResults() const
{
    return std::any_of(searches_.begin(), searches_.end(),
                       [](const auto& entry) { return entry.second.moreResults; });
}

// A file found by two searches counts twice, as merging happens only within a search.
size_t SearchService::resultCount() const
{
    size_t count = 0;
    for (const auto& [gid, search] : searches_)
        count += search.results.size();
    return count;
}

}  // namespace tulvo::ed2k
