// A BitTorrent download: the torrent's parameters and the text it came from,
// driven through the engine's one BitTorrent session. The libtorrent side of
// a run (handle, last status, phases, resume writes) is the Torrent record,
// which only code in src/bt sees. What it reports comes from the last status
// of the run and the stored parameters, so it stays readable after the
// session is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bt/torrent_file.h"
#include "engine/task.h"

namespace tulvo::bt {

// A hash check reads the pieces' hashes from the metadata, which a magnet
// link lacks: with hash-check-only set and no metadata, throws Error 28.
void refuseCheckWithoutMetadata(const TorrentParams& params, const Options& options);

class BtTask : public Task {
public:
    struct Torrent;

    BtTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, TorrentParams params, std::string source);
    ~BtTask() override;

    // Lower-case hex info hash of the task's parameters.
    std::string infoHash() const;
    const TorrentParams& params() const { return params_; }
    const std::string& source() const { return source_; }

    void start() override;
    void stop(bool force, std::function<void()> done) override;
    int64_t totalLength() const override;
    int64_t completedLength() const override;
    int64_t receivedLength() const override;
    int64_t downloadSpeed() const override;
    int64_t uploadSpeed() const override;
    int64_t uploadLength() const override;
    int32_t connections() const override;
    std::vector<FileEntry> files() const override;
    void writeStatus(Json& out, const std::vector<std::string>& keys) const override;
    // The stored torrent's path or the added text, else the magnet link.
    std::vector<std::string> uris() const override;
    void saveResume() override;
    // Also lets a torrent held for its file selection leave the session.
    void dropResume() override;
    void optionChanged(std::string_view name) override;
    std::optional<MovePlan> planMove(const std::string& dir) const override;
    // A download that only seeds leaves its slot under detach-share-only.
    bool countsAsActive() const override;
    // The wanted pieces are all there: it seeds from here on.
    bool dataComplete() const override;

    // "queued", "paused", "stopped", "error", "stopping", "checking",
    // "downloadingMetadata", "downloading", "finished", "seeding", "adding".
    std::string stateName() const;
    // "awaiting" or "ready" for a magnet download paused to have its files
    // chosen, else "none".
    std::string fileSelectionState() const;

    // Operations on the running torrent. Each throws Error 1 "The torrent of
    // GID {} is not running" while it is not, and then changes nothing.
    Json peers() const;
    Json trackers() const;
    struct TrackerEntry {
        std::string url;
        int32_t tier = 0;
    };
    // The live tiers are clamped to 0..255; the stored list keeps the given
    // tiers for the next start and the announce list.
    void replaceTrackers(const std::vector<TrackerEntry>& trackers);
    void replaceWebSeeds(const std::vector<std::string>& urls);
    void forceRecheck();
    void forceAnnounce();
    // "ADDRESS:PORT" or "[IPV6]:PORT" texts, connected at once while the
    // torrent runs and else when it has been added; never throws. Gives
    // (added, failed).
    std::pair<int32_t, int32_t> addPeers(const std::vector<std::string>& peers);

    Torrent& torrent() { return *torrent_; }

private:
    friend struct Torrent;

    TorrentParams params_;
    std::string source_;
    std::unique_ptr<Torrent> torrent_;
};

}  // namespace tulvo::bt
