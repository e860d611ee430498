// ED2K links as the engine's task kind: a file link becomes an eDonkey
// download; any other link, or a faulty one, is refused with the reason.
#include "ed2k/register_kinds.h"

#include "core/error.h"
#include "core/options.h"
#include "core/text.h"
#include "ed2k/ed2k_link.h"
#include "ed2k/ed2k_task.h"
#include "ed2k/network.h"
#include "ed2k/remote_methods.h"
#include "engine/protocol_kind.h"
#include "engine/task_creation.h"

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

void registerKinds(ProtocolList& protocols)
{
    ProtocolKind kind;
    kind.features = {"ED2K"};
    kind.serviceRank = Network::rank;
    kind.takesLink = isEd2kLink;
    kind.fromLink = [](Engine& engine, const std::string& text, const OptionsPtr& options) -> TaskPtr {
        Ed2kLink link = parseDownloadLink(text);
        // A second download of the same file is refused when it starts,
        // where the running one is known.
        const Gid gid = assignGid(engine, *options);
        return std::make_shared<Ed2kTask>(engine, gid, options, std::move(link));
    };
    kind.remoteMethods = remoteMethods();
    protocols.add(std::move(kind));
}

}  // namespace tulvo::ed2k
