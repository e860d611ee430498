// The BitTorrent download as far as it exists without a session.
#include "bt/bt_task.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <libtorrent/torrent_info.hpp>

#include "bt/torrent_params_lt.h"
#include "core/error.h"
#include "core/options.h"
#include "engine/engine.h"

namespace tulvo::bt {

BtTask::BtTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, TorrentParams params, std::string source)
    : Task(engine, gid, std::move(options)), params_(std::move(params)), source_(std::move(source))
{
}

BtTask::~BtTask() = default;

std::string BtTask::infoHash() const { return infoHashHex(params_); }

void BtTask::start()
{
    throwError(ErrorCode::Generic, "BitTorrent downloads are not available in this build");
}

void BtTask::stop(bool, std::function<void()> done)
{
    // Nothing runs; the completion still comes on a later turn of the loop.
    boost::asio::post(engine().ioContext(), std::move(done));
}

int64_t BtTask::totalLength() const
{
    return params_.hasMetadata() ? params_.impl().params.ti->total_size() : 0;
}

int64_t BtTask::completedLength() const { return 0; }

std::vector<FileEntry> BtTask::files() const
{
    std::vector<FileEntry> entries;
    if (!params_.hasMetadata())
        return entries;
    const auto& storage = params_.impl().params.ti->files();
    const std::string dir = options()->get("dir");
    for (const libtorrent::file_index_t index : storage.file_range()) {
        FileEntry entry;
        entry.index = static_cast<int32_t>(index) + 1;
        entry.path = storage.file_path(index, dir);
        entry.length = storage.file_size(index);
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> BtTask::uris() const
{
    if (!source_.empty())
        return {source_};
    return {params_.magnetUri()};
}

}  // namespace tulvo::bt
