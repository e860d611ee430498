// A BitTorrent download: the parameters it was added with and the text it
// came from. Until the BitTorrent session exists, starting one fails with a
// clear error; it is still queued, listed and saved like any download, so
// duplicates, the torrent store and the session file already behave.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bt/torrent_file.h"
#include "engine/task.h"

namespace tulvo::bt {

class BtTask : public Task {
public:
    BtTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, TorrentParams params, std::string source);
    ~BtTask() override;

    // Lower-case hex info hash of the parameters the task was made with.
    std::string infoHash() const;
    const TorrentParams& params() const { return params_; }
    const std::string& source() const { return source_; }

    void start() override;
    void stop(bool force, std::function<void()> done) override;
    int64_t totalLength() const override;
    int64_t completedLength() const override;
    std::vector<FileEntry> files() const override;
    // The stored torrent's path or the added text, else the magnet link.
    std::vector<std::string> uris() const override;

private:
    TorrentParams params_;
    std::string source_;
};

}  // namespace tulvo::bt
