// ED2K links as the engine's task kind. Links are read and judged here; the
// download itself is not part of this build yet, so a good file link is
// refused as unsupported, after its faults have been reported.
#include "ed2k/register_kinds.h"

#include "core/error.h"
#include "core/text.h"
#include "ed2k/ed2k_link.h"
#include "engine/engine.h"
#include "engine/task_kinds.h"

namespace tulvo::ed2k {

namespace {

// A pasted link may carry terminal escapes and line breaks: its text reaches
// the console and the log only escaped.
Ed2kLink parseDownloadLink(const std::string& text)
{
    Ed2kLink link;
    try {
        link = parseEd2kLink(text);
    } catch (const ProtocolError& error) {
        throwError(ErrorCode::BadInput, "Invalid ED2K link: {}", escapeControlBytes(error.what()));
    }
    if (link.type != Ed2kLink::Type::File)
        throwError(ErrorCode::BadInput, "Only ED2K file links can be downloaded");
    return link;
}

}  // namespace

void registerKinds(Engine& engine)
{
    engine.kinds().ed2k = [](Engine&, const std::string& text, const std::shared_ptr<Options>&) -> TaskPtr {
        parseDownloadLink(text);
        throwError(ErrorCode::BadInput, "ED2K links are not supported by this build");
    };
}

}  // namespace tulvo::ed2k
