// A BitTorrent download: the torrent's parameters and the text it came from,
// driven through the engine's one BitTorrent session. The libtorrent side of
// a run (handle, last status, phases, resume writes) is the Torrent record,
// which only code in src/bt sees.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bt/torrent_file.h"
#include "engine/task.h"

namespace tulvo::bt {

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
    int64_t downloadSpeed() const override;
    int64_t uploadSpeed() const override;
    int64_t uploadLength() const override;
    int32_t connections() const override;
    std::vector<FileEntry> files() const override;
    void writeStatus(Json& out, const std::vector<std::string>& keys) const override;
    // The stored torrent's path or the added text, else the magnet link.
    std::vector<std::string> uris() const override;
    void saveResume() override;
    void dropResume() override;
    void optionChanged(std::string_view name) override;
    std::optional<MovePlan> planMove(const std::string& dir) const override;
    // A download that only seeds leaves its slot under detach-share-only.
    bool countsAsActive() const override;

    Torrent& torrent() { return *torrent_; }

private:
    friend struct Torrent;

    TorrentParams params_;
    std::string source_;
    std::unique_ptr<Torrent> torrent_;
};

}  // namespace tulvo::bt
