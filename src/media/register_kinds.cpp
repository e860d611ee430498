// Media presentations as the engine's task kind: which sources and which
// responses are media, and the task that downloads them.
#include "media/register_kinds.h"

#include "core/error.h"
#include "engine/protocol_kind.h"
#include "engine/task_creation.h"
#include "media/media_source.h"
#include "media/media_task.h"
#include "media/remote_methods.h"

namespace tulvo::media {

void registerKinds(ProtocolList& protocols)
{
    ProtocolKind kind;
    kind.features = {"HLS/DASH"};
    kind.claimsMirrors = isMediaSource;
    kind.fromMirrors = [](Engine& engine, std::vector<std::string> mirrors, const OptionsPtr& options) -> TaskPtr {
        if (mirrors.size() > 1)
            throwError(ErrorCode::BadInput, "A media presentation has one source URI");
        const Gid gid = assignGid(engine, *options);
        return std::make_shared<MediaTask>(engine, gid, options, mirrors.front());
    };
    kind.takesResponse = isManifestContentType;
    kind.fromResponse = [](Engine& engine, Gid gid, const OptionsPtr& options, const std::string& uri) -> TaskPtr {
        return std::make_shared<MediaTask>(engine, gid, options, uri);
    };
    kind.remoteMethods = remoteMethods();
    // What media downloads offer front ends.
    kind.versionLists = {
        {"mediaFeatures", {"request-contexts", "stable-track-ids", "structured-errors", "captured-inputs"}}};
    protocols.add(std::move(kind));
}

}  // namespace tulvo::media
