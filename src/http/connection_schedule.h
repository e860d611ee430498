// The connection and range schedule of an HTTP download: how many
// connections it runs, which mirror, byte range and address family each
// takes, how one request is built, the share of a server that other
// downloads use too, and the tick's judgements of the connections (speed
// samples, stalls, paused transfers, one much slower than its siblings, an
// address family much slower than the other). Owns the connections, their
// slots and the range scheduler.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/gid.h"
#include "http/download_phase.h"
#include "http/http_connection.h"
#include "http/range_scheduler.h"

namespace tulvo {
class Engine;
class Options;
}

namespace tulvo::http {

class ByteSink;
class FailurePolicy;
class MirrorSet;
class ResponseAcceptance;
struct ComparisonScope;

class ConnectionSchedule {
public:
    // What the download does when a connection cannot be made or stalls;
    // it also hears each connection's response and end.
    class Listener : public HttpConnection::Owner {
    public:
        virtual void abort(ErrorCode code, const std::string& message) = 0;
        // The slot tries again later, unless no try is left.
        virtual void retryLater(size_t slot, ErrorCode code, const std::string& message, int64_t wait) = 0;

    protected:
        ~Listener() = default;
    };

    // The download's other parts, which the schedule reads and asks.
    struct Parts {
        MirrorSet& mirrors;
        RangeScheduler& ranges;
        FailurePolicy& policy;
        const ResponseAcceptance& resource;
        ByteSink& sink;
    };

    // registryKey names the download in the client's host registry.
    ConnectionSchedule(Engine& engine, Gid gid, const void* registryKey, const Options& options,
                       const DownloadPhase& phase, Parts parts, Listener& listener);

    // A new run: every transfer cancelled (without its end), no range or
    // slot taken, no first request aimed.
    void reset();
    // The attempt ends: every connection closed with its bookkeeping, and the
    // ranges start over from the written bytes, the length kept.
    void startOver(const IntervalSet& written);
    // Cancels every transfer without any bookkeeping (the download goes).
    void cancelTransfers();

    // --- launching
    // Whether scheduling may launch anything: the download probes or
    // downloads and misses bytes.
    bool wantsMore() const;
    // Fills free slots: the probe, or the ranges still missing.
    void fill();
    int32_t wantedConnections() const;
    int32_t connectionAllowance() const;
    int64_t maxConnections() const;
    // The first request of a continued file asks for what it lacks.
    void aimFirstRequest(int64_t from, int64_t to);
    void askFromStart() { aimFirstRequest(0, RangeScheduler::openEnd); }
    int64_t firstFrom() const { return firstFrom_; }

    // --- the connections
    bool idle() const { return connections_.empty(); }
    size_t size() const { return connections_.size(); }
    const std::map<uint32_t, std::shared_ptr<HttpConnection>>& connections() const { return connections_; }
    // Some connection receives data.
    bool flowing() const;
    // Connections that received data.
    int32_t receiving() const;
    // A 206 without a length ends only with its connection.
    bool awaitingOpenResponse() const;
    // Ends a connection's transfer without its end callback; its block is
    // handed on and its range and slot freed.
    void cancel(uint32_t id);
    void cancelAll(std::optional<uint32_t> except = std::nullopt);
    // The bookkeeping of a connection that ended.
    void close(HttpConnection& w);
    // A transfer that ended without a failure: one of unknown length
    // defines it; true when it closed before its range was complete.
    bool endedShort(HttpConnection& w, bool clean);
    // The first accepted response tells the length and whether the request
    // (a piece of the file) serves; false when the resource has to be
    // asked for whole without ranges.
    bool takeFirstResponse(HttpConnection& w, int64_t length);
    // Mirror indices of connections follow a removed or inserted mirror.
    void mirrorRemoved(size_t at);
    void mirrorInserted(size_t at);

    // --- the range scheduler
    RangeScheduler& ranges() { return ranges_; }
    const RangeScheduler& ranges() const { return ranges_; }

    // --- the server's share
    void updateHostRegistration();
    void leaveHostRegistry();
    // Our own limiter, or a server shared with other downloads, sets the
    // pace: a connection is then never slow for reasons another would fix.
    bool speedBoundByUs() const;
    // A server refused more connections: its share shrinks and it backs off
    // (a refusal of an expired redirect target says nothing of the host);
    // whether other downloads' connections to it still flow.
    bool serverRefused(const HttpConnection& w, int64_t now, int64_t wait);

    // --- the tick
    // Speed samples, buffers held too long, stalls, paused transfers, slow
    // connections and families, and the server's share.
    void tick(int64_t now);
    // Resumes transfers paused by a limit or the window when both allow.
    void resumePaused(int64_t now);

private:
    // Connections the options and mirrors allow, before the server's share.
    int64_t connectionCeiling() const;
    // Whether a cut request would leave the server sending in vain.
    bool boundedRequests(size_t mirror) const;
    // Most bytes a new request on this mirror asks for; 0 for no limit.
    int64_t requestLimit(size_t mirror) const;
    const std::string& hostKey();
    ComparisonScope comparisonScope() const;
    std::optional<size_t> chooseMirror(int64_t now) const;
    void launchProbe(int64_t now);
    void launchSplits(int64_t now);
    // A range of the file on a trusted mirror; false when none is left.
    bool launchRange(size_t slot, size_t mirror);
    // A request that fetches written bytes to compare the mirror with.
    void launchCheck(size_t slot, size_t mirror);
    // check: the request fetches bytes to compare, not bytes of the file.
    void launch(uint32_t id, size_t slot, size_t mirror, int64_t start, int64_t end, int avoid, bool check = false);
    HttpConnection::Request shapeRequest(size_t mirror, int avoid, bool check) const;
    void buildRequest(HttpConnection& connection, size_t mirror, const std::string& range);
    void yieldConnections();
    void tickConnection(HttpConnection& w, int64_t now);
    void replaceSlowConnection(int64_t now, int64_t bytes);
    // Whether a replacement's trial is still running.
    bool judgeReplacement(int64_t now);
    void updateFamilySpeeds();
    void rebalanceFamilies();
    void moveFamily(size_t mirror, int slower);

    Engine& engine_;
    const Gid gid_;
    const void* const registryKey_;
    const Options& options_;
    const DownloadPhase& phase_;
    MirrorSet& mirrors_;
    RangeScheduler& ranges_;
    FailurePolicy& policy_;
    const ResponseAcceptance& resource_;
    ByteSink& sink_;
    Listener& listener_;

    std::map<uint32_t, std::shared_ptr<HttpConnection>> connections_;
    // The connection in each slot, if any; the slots' tries are the policy's.
    std::vector<std::shared_ptr<HttpConnection>> slots_;
    uint32_t nextConnectionId_ = 0;
    // The bytes the first request asks for ([0, open end) unless continuing).
    int64_t firstFrom_ = 0;
    int64_t firstTo_ = RangeScheduler::openEnd;
    // Registered with the client's host registry; leaving is then due.
    bool registered_ = false;
    // The host key and the URL it was made from.
    std::string hostKeyUrl_;
    std::string hostKey_;
    // Slow-connection replacement: the download's long-term speed, when the
    // next judgement may come, its back-off, and the trial under way.
    double avgSpeed_ = 0;
    int64_t replaceAt_ = 0;
    int32_t replaceBackoff_ = 0;
    uint64_t replacedSlot_ = 0;
    double replacedSpeed_ = 0;
    bool replacing_ = false;
};

}  // namespace tulvo::http
