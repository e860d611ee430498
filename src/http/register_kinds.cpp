// HTTP downloads and Metalink documents as the engine's task kinds.
#include "http/register_kinds.h"

#include <fmt/format.h>

#include "engine/protocol_kind.h"
#include "engine/task_creation.h"
#include "http/follower.h"
#include "http/http_task.h"
#include "http/metalink.h"
#include "http/metalink_tasks.h"
#include "http/remote_methods.h"

namespace tulvo::http {

namespace {

// Prints a heading with the path and the file count, then one tab-separated line per file: a
// number counted from 1, the name and the size. A negative size prints as a dash.
std::string fileListing(const std::string& path, std::string_view bytes)
{
    const std::vector<MetalinkFile> files = parseMetalink(bytes);
    std::string text = fmt::format("{}: Metalink, {} file(s)\n", path, files.size());
    for (size_t i = 0; i < files.size(); ++i)
        text += fmt::format("{}\t{}\t{}\n", i + 1, files[i].name,
                            files[i].size >= 0 ? std::to_string(files[i].size) : std::string("-"));
    return text;
}

DocumentKind metalinkDocument()
{
    DocumentKind metalink;
    metalink.name = "a Metalink document";
    metalink.refusal = ErrorCode::BadMetalink;
    metalink.tooLarge = "The Metalink document is too large";
    metalink.startOption = "metalink-file";
    metalink.followOption = "follow-metalink";
    metalink.matches = looksLikeMetalink;
    // Goes by the path and content type of a fetched file, without looking at its bytes.
    metalink.fetched = [](const std::string& path, std::string_view contentType) {
        return isMetalink(path, contentType);
    };
    // A Metalink file names its own mirrors.
    metalink.create = [](Engine& engine, std::string_view document, const std::vector<std::string>&,
                         const OptionsPtr& options) { return createMetalinkTasks(engine, document, options); };
    // Unlike create, this gets no document text: the tasks are staged from the options, and the
    // list of strings is ignored here as well.
    metalink.stage = [](Engine& engine, const std::vector<std::string>&, const OptionsPtr& options) {
        return stageMetalinkTasks(engine, options);
    };
    metalink.listing = fileListing;
    metalink.addMethod = "tulvo.addMetalink";
    metalink.addParam = "metalink";
    metalink.addAnswersList = true;
    return metalink;
}

}  // namespace

void registerKinds(ProtocolList& protocols)
{
    ProtocolKind kind;
    kind.features = {"GZip", "HTTPS", "Metalink", "SFTP"};
    kind.serviceRank = clientRank;
    kind.mirrorSchemes = {"http", "https", "sftp"};
    // The gid is settled from the options before the task is built, because HttpTask takes it as a
    // constructor argument. The mirror list arrives by value and is moved on, so no further copy
    // is made here.
    kind.fromMirrors = [](Engine& engine, std::vector<std::string> mirrors, const OptionsPtr& options) -> TaskPtr {
        const Gid gid = assignGid(engine, *options);
        return std::make_shared<HttpTask>(engine, gid, options, std::move(mirrors));
    };
    kind.documents.push_back(metalinkDocument());
    kind.followFinished = followDocument;
    kind.addingMethods = addingMethods();
    // The kind is moved into the list, so every field has to be set above this line.
    protocols.add(std::move(kind));
}

}  // namespace tulvo::http
