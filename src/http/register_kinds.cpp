// HTTP downloads and Metalink documents as the engine's task kinds.
#include "http/register_kinds.h"

#include "engine/engine.h"
#include "engine/task_kinds.h"
#include "http/follower.h"
#include "http/http_task.h"
#include "http/metalink.h"
#include "http/metalink_tasks.h"

namespace tulvo::http {

void registerKinds(Engine& engine)
{
    TaskKinds& kinds = engine.kinds();
    kinds.mirrors = [](Engine& engine, Gid gid, const std::shared_ptr<Options>& options,
                       std::vector<std::string> mirrors) -> TaskPtr {
        return std::make_shared<HttpTask>(engine, gid, options, std::move(mirrors));
    };
    kinds.metalink = [](Engine& engine, std::string_view document, const std::shared_ptr<Options>& options) {
        return createMetalinkTasks(engine, document, options);
    };
    kinds.isMetalink = [](std::string_view bytes) { return looksLikeMetalink(bytes); };
    installFollower(engine);
}

}  // namespace tulvo::http
