// Following finished downloads of torrent and Metalink files: the new
// downloads are queued before the finished one's completion event goes out.
#include "http/follower.h"

#include <filesystem>
#include <typeinfo>

#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/read_bounded.h"
#include "engine/task_creation.h"
#include "http/http_task.h"
#include "http/metalink.h"

namespace tulvo::http {

namespace {

bool isTorrentFile(const std::string& path, const std::string& contentType)
{
    return iequals(pathFromUtf8(path).extension().string(), ".torrent") ||
           istartsWith(contentType, "application/x-bittorrent");
}

void follow(Engine& engine, Task& finished)
{
    // Plain HTTP downloads only: not a subclass, not another kind.
    if (typeid(finished) != typeid(HttpTask))
        return;
    const auto& download = static_cast<const HttpTask&>(finished);
    const std::string path = download.path();
    const bool torrent = isTorrentFile(path, download.contentType());
    if (!torrent && !isMetalink(path, download.contentType()))
        return;
    const std::string mode = finished.options()->get(torrent ? "follow-torrent" : "follow-metalink");
    if (mode == "false")
        return;

    try {
        const std::string bytes = readInputDocument(path, torrent ? InputKind::Torrent : InputKind::Metalink);
        auto options = std::make_shared<Options>(engine.options());
        for (const auto& [name, value] : finished.options()->own()) {
            if (name != "checksum" && name != "out" && name != "gid")
                options->set(name, value);
        }
        std::vector<TaskPtr> tasks;
        if (torrent)
            tasks.push_back(createTorrentTask(engine, bytes, {}, options));
        else
            tasks = createMetalinkTasks(engine, bytes, options);
        for (const TaskPtr& task : tasks) {
            task->setFollowing(finished.gid());
            finished.addFollowedBy(task->gid());
        }
        // The torrent bytes live on in the torrent store.
        if (mode == "mem")
            removeFile(path);
        for (const TaskPtr& task : tasks)
            engine.add(task);
    } catch (const Error& e) {
        log::error("Cannot follow {}: {}", path, e.what());
    }
}

}  // namespace

void installFollower(Engine& engine)
{
    engine.setFollower([&engine](Task& task) { follow(engine, task); });
}

}  // namespace tulvo::http
