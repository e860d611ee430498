// The keyword searches RPC clients start: each runs against the logged-in
// eD2k server and as a Kad keyword lookup until its deadline, and keeps the
// answers of both, filtered by its query and merged by file hash, under a GID
// from the download GID space. A finished search stays readable for an hour.
// Runs on the engine's loop; the node ticks it once a second.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/gid.h"
#include "ed2k/search_query.h"
#include "engine/task.h"

namespace tulvo::ed2k {

class SearchHost;

class SearchService {
public:
    // What a search needs of the rest of the node. The node's constructor
    // below wires them to its server side, Kad, the engine's downloads and
    // the monotonic clock; tests give their own.
    struct Links {
        std::function<int64_t()> now;
        // A download holds this GID.
        std::function<bool(Gid)> gidTaken;
        // The expression goes to the logged-in server; false when not logged in.
        std::function<bool(const SearchQuery&)> sendSearch;
        std::function<bool()> requestMoreResults;
        // True when the lookup started or the keyword gives Kad nothing to look for.
        std::function<bool(Gid, const SearchQuery&)> startKeyword;
        std::function<void(Gid)> stopKeyword;
    };

    static constexpr size_t maxResults = 2000;
    // The results all searches keep, together; past it the oldest searches
    // other than the one being filled are dropped.
    static constexpr size_t maxKeptBytes = 32 * 1024 * 1024;
    // About the most one search's RPC answer carries: the results past it
    // are left out and "moreResults" is true.
    static constexpr size_t maxAnswerBytes = 2 * 1024 * 1024;
    static constexpr int64_t keepFinishedNs = 3600LL * 1000000000LL;
    static constexpr int64_t moreResultsNs = 30LL * 1000000000LL;

    explicit SearchService(SearchHost& network);
    explicit SearchService(Links links);
    ~SearchService();

    // The query must encode (encodeSearchExpression); the RPC method checks
    // that before it calls here, so a search that is kept can always be sent.
    Gid start(const SearchQuery& query, uint64_t timeoutSeconds);
    // Asks the server for more of this search's results: only for the search
    // whose server search went out last, when the server said it has more.
    bool more(Gid gid);
    bool remove(Gid gid);
    // The search as its RPC object; nothing for an unknown GID.
    std::optional<Json> results(Gid gid) const;
    void tick(int64_t now);

    // A server answer (opcode 0x33 payload); a damaged one is dropped whole.
    void onServerAnswer(std::string_view payload);
    void onServerResults(const SearchResultBatch& batch);
    void onKadResults(Gid gid, const std::vector<SearchResult>& results);

    bool anyActive() const;
    bool anyMoreResults() const;
    size_t resultCount() const;
    // What the kept results of all searches take, as counted against maxKeptBytes.
    size_t keptBytes() const { return keptBytes_; }

private:
    struct Search {
        SearchQuery query;
        uint64_t startOrder = 0;  // smaller: started earlier
        size_t bytes = 0;  // of its results
        std::vector<SearchResult> results;
        int64_t deadline = 0;
        int64_t finishedAt = 0;
        bool moreResults = false;
        bool active = true;
        bool serverSent = false;
        bool kadStarted = false;
    };

    using Searches = std::map<Gid, Search>;

    void launch(Gid gid, Search& search);
    void mergeResults(Gid gid, Search& search, const std::vector<SearchResult>& results);
    // Drops the oldest other searches while the kept results are over budget.
    void keepWithinBudget(Gid filling);
    Searches::iterator erase(Searches::iterator it);

    Links links_;
    Searches searches_;
    uint64_t startCount_ = 0;
    size_t keptBytes_ = 0;
    Gid serverSearchGid_ = 0;
    bool serverSearchActive_ = false;
};

}  // namespace tulvo::ed2k
