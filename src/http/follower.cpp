// Following finished downloads of documents: the new downloads are queued
// before the finished one's completion event goes out.
#include "http/follower.h"

#include <typeinfo>

#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/protocol_kind.h"
#include "http/http_task.h"

namespace tulvo::http {

void followDocument(Engine& engine, Task& finished)
{
    // Plain HTTP downloads only: not a subclass, not another kind.
    if (typeid(finished) != typeid(HttpTask))
        return;
    const auto& download = static_cast<const HttpTask&>(finished);
    const std::string path = download.path();
    const ProtocolList& protocols = engine.protocols();
    const DocumentKind* kind = protocols.fetchedDocument(path, download.contentType());
    if (!kind)
        return;
    const std::string mode = finished.options()->get(kind->followOption);
    if (mode == "false")
        return;

    try {
        const std::string bytes = protocols.readDocument(path, kind);
        auto options = std::make_shared<Options>(engine.options());
        for (const auto& [name, value] : finished.options()->own()) {
            if (name != "checksum" && name != "out" && name != "gid")
                options->set(name, value);
        }
        std::vector<TaskPtr> tasks = kind->create(engine, bytes, {}, options);
        for (const TaskPtr& task : tasks) {
            task->setFollowing(finished.gid());
            finished.addFollowedBy(task->gid());
        }
        // What a document's downloads need of it lives on in their own stores.
        if (mode == "mem")
            removeFile(path);
        for (const TaskPtr& task : tasks)
            engine.add(task);
    } catch (const Error& e) {
        log::error("Cannot follow {}: {}", path, e.what());
    }
}

}  // namespace tulvo::http
