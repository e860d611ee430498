// Media presentations as the engine's task kind: which sources and which
// responses are media, and the task that downloads them.
#include "media/register_kinds.h"

#include "engine/engine.h"
#include "engine/task_kinds.h"
#include "media/media_source.h"
#include "media/media_task.h"

namespace tulvo::media {

void registerKinds(Engine& engine)
{
    TaskKinds& kinds = engine.kinds();
    kinds.media = [](Engine& engine, Gid gid, const std::shared_ptr<Options>& options,
                     const std::string& uri) -> TaskPtr {
        return std::make_shared<MediaTask>(engine, gid, options, uri);
    };
    kinds.isMediaSource = isMediaSource;
    kinds.isManifestContentType = isManifestContentType;
}

}  // namespace tulvo::media
