#include "ed2k/search_service.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "ed2k/ed2k_link.h"
#include "ed2k/kad.h"
#include "ed2k/network.h"
#include "ed2k/server_session.h"
#include "engine/engine.h"

namespace tulvo::ed2k {

namespace {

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

SearchService::SearchService(Network& network)
    : SearchService(Links{
          [] { return steadyNow(); },
          [&network](Gid gid) { return network.engine().findTask(gid) != nullptr; },
          [&network](const SearchQuery& query) {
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
    Gid gid = newGid();
    while (searches_.count(gid) != 0 || links_.gidTaken(gid))
        gid = newGid();
    Search& search = searches_[gid];
    search.query = query;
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
        if (!search.active && now - search.finishedAt > keepFinishedNs) {
            if (serverSearchActive_ && gid == serverSearchGid_)
                serverSearchActive_ = false;
            it = searches_.erase(it);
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
    search.moreResults = false;
    search.active = true;
    search.deadline = links_.now() + moreResultsNs;
    return links_.requestMoreResults();
}

bool SearchService::remove(Gid gid)
{
    if (serverSearchActive_ && gid == serverSearchGid_)
        serverSearchActive_ = false;
    links_.stopKeyword(gid);
    return searches_.erase(gid) != 0;
}

void SearchService::onServerAnswer(std::string_view payload)
{
    SearchResultBatch batch;
    if (parseServerSearchResults(payload, batch, "server"))
        onServerResults(batch);
}

void SearchService::onServerResults(const SearchResultBatch& batch)
{
    if (!serverSearchActive_)
        return;
    auto found = searches_.find(serverSearchGid_);
    if (found == searches_.end())
        return;
    mergeResults(found->second, batch.results);
    found->second.moreResults = batch.more;
}

void SearchService::onKadResults(Gid gid, const std::vector<SearchResult>& results)
{
    auto found = searches_.find(gid);
    if (found != searches_.end())
        mergeResults(found->second, results);
}

void SearchService::mergeResults(Search& search, const std::vector<SearchResult>& results)
{
    const SearchQuery& query = search.query;
    for (const SearchResult& result : results) {
        if (result.hash.size() != hashLength)
            continue;
        const auto size = static_cast<int64_t>(result.size);
        if ((query.minSize > 0 && size < query.minSize) || (query.maxSize > 0 && size > query.maxSize))
            continue;
        if (result.sourceCount < query.minSourceCount || result.completeSourceCount < query.minCompleteSourceCount)
            continue;
        if (!query.extension.empty() && !iequals(result.extension, query.extension))
            continue;
        auto known = std::find_if(search.results.begin(), search.results.end(),
                                  [&](const SearchResult& r) { return r.hash == result.hash; });
        if (known != search.results.end()) {
            known->sourceCount = std::max(known->sourceCount, result.sourceCount);
            known->completeSourceCount = std::max(known->completeSourceCount, result.completeSourceCount);
            if (known->sourceNetwork != result.sourceNetwork)
                known->sourceNetwork = "both";
        } else if (search.results.size() < maxResults) {
            search.results.push_back(result);
        }
    }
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
    Json list = Json::array();
    for (const SearchResult& result : search.results)
        list.push_back(resultJson(result));
    out["results"] = std::move(list);
    return out;
}

bool SearchService::anyActive() const
{
    return std::any_of(searches_.begin(), searches_.end(), [](const auto& entry) { return entry.second.active; });
}

bool SearchService::anyMoreResults() const
{
    return std::any_of(searches_.begin(), searches_.end(),
                       [](const auto& entry) { return entry.second.moreResults; });
}

size_t SearchService::resultCount() const
{
    size_t count = 0;
    for (const auto& [gid, search] : searches_)
        count += search.results.size();
    return count;
}

}  // namespace tulvo::ed2k
