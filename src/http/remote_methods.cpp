// The remote method that asks a server about a URL before anything is added:
// one request through the engine's client, answered when the server has.
#include "http/remote_methods.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/protocol_kind.h"
#include "engine/remote_params.h"
#include "engine/task_creation.h"
#include "http/http_client.h"
#include "http/url_probe.h"

namespace tulvo::http {

namespace {

Json probeAnswer(const ProbeResult& result)
{
    Json answer = Json::object();
    answer["status"] = std::to_string(result.status);
    answer["finalUrl"] = result.finalUrl;
    answer["contentType"] = result.contentType;
    answer["resumable"] = result.resumable ? "true" : "false";
    if (!result.filename.empty())
        answer["filename"] = result.filename;
    if (result.totalLength >= 0)
        answer["totalLength"] = std::to_string(result.totalLength);
    if (!result.error.empty())
        answer["error"] = result.error;
    return answer;
}

void probeUrl(Engine& engine, const Json& params, RemoteReply reply)
{
    std::string uri = textParam(params, 0, "uri");
    if (const ProtocolKind* wrapper = engine.protocols().linkWrapper(uri))
        uri = wrapper->unwrapLink(uri).value_or("");
    auto parts = parseUri(uri);
    if (!parts || (parts->scheme != "http" && parts->scheme != "https"))
        throwError(ErrorCode::Generic, "tulvo.probe takes an HTTP or HTTPS URI");
    // Options that name a program are global only and never reach the set.
    auto options = makeTaskOptions(engine, optionsParam(params, 1));
    // The probe lives in the engine's client, not in the connection: the
    // answer is dropped by the reply when its client has gone.
    probe(client(engine), *options, uri, [reply = std::move(reply), options](ProbeResult result) {
        reply.result(probeAnswer(result));
    });
}

}  // namespace

std::vector<RemoteMethod> addingMethods()
{
    return {{.name = "tulvo.probe", .callAsync = probeUrl}};
}

}  // namespace tulvo::http
