// The remote methods only the eDonkey network understands: keyword searches,
// their results, and the node's status. eDonkey downloads themselves go
// through the core methods (an ED2K link is added with "tulvo.addUri").
// Starting a search and asking for the status make the node; the other three
// only use it.
#include "ed2k/remote_methods.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/gid.h"
#include "core/text.h"
#include "ed2k/network.h"
#include "ed2k/search_query.h"
#include "ed2k/search_service.h"
#include "engine/engine.h"
#include "engine/engine_service.h"
#include "engine/remote_params.h"

namespace tulvo::ed2k {

namespace {

constexpr uint64_t kDefaultTimeout = 60;
constexpr uint64_t kMinTimeout = 5;
constexpr uint64_t kMaxTimeout = 600;

// A member as text: strings as they are, integers in decimal; anything else,
// and an absent object or member, is the empty text.
std::string field(const Json* options, const char* name)
{
    if (!options)
        return {};
    const auto found = options->find(name);
    if (found == options->end())
        return {};
    if (found->is_string())
        return found->get<std::string>();
    if (found->is_number_unsigned())
        return std::to_string(found->get<uint64_t>());
    if (found->is_number_integer())
        return std::to_string(found->get<int64_t>());
    return {};
}

// A size with an optional K, M or G suffix ("1.5M"); absent gives the default.
uint64_t unsignedField(const Json* options, const char* name, uint64_t fallback)
{
    const std::string value = field(options, name);
    if (value.empty())
        return fallback;
    const auto parsed = parseSize(value);
    if (!parsed || *parsed < 0)
        throwError(ErrorCode::Generic, "{} must be a non-negative number", name);
    return static_cast<uint64_t>(*parsed);
}

// Exactly 16 hex digits: unlike a download's, a search GID has no prefix form.
Gid searchGid(const Json& params)
{
    const auto gid = parseGid(textParam(params, 0, "GID"));
    if (!gid)
        throwError(ErrorCode::Generic, "Invalid GID");
    return *gid;
}

Network* existingNetwork(Engine& engine)
{
    return existingService<Network>(engine);
}

Json ed2kSearch(Engine& engine, const Json& params)
{
    SearchQuery query;
    query.keyword = std::string(trim(textParam(params, 0, "keyword")));
    if (query.keyword.empty())
        throwError(ErrorCode::Generic, "The ED2K search keyword is empty");
    const Json* options = params.size() > 1 && params[1].is_object() ? &params[1] : nullptr;
    query.fileType = field(options, "fileType");
    query.extension = field(options, "extension");
    query.minSize = static_cast<int64_t>(unsignedField(options, "minSize", 0));
    query.maxSize = static_cast<int64_t>(unsignedField(options, "maxSize", 0));
    query.minSourceCount = static_cast<uint32_t>(unsignedField(options, "minSourceCount", 0));
    query.minCompleteSourceCount = static_cast<uint32_t>(unsignedField(options, "minCompleteSourceCount", 0));
    const uint64_t timeout = std::clamp(unsignedField(options, "timeout", kDefaultTimeout), kMinTimeout, kMaxTimeout);
    // A query the server expression cannot carry is refused here, before the
    // search exists: kept, it would fail again at every tick while logged in.
    try {
        encodeSearchExpression(query, true);
    } catch (const ProtocolError& error) {
        throwError(ErrorCode::Generic, "{}", error.what());
    }
    return formatGid(network(engine).searchService().start(query, timeout));
}

Json searchResults(Engine& engine, const Json& params)
{
    const Gid gid = searchGid(params);
    if (Network* node = existingNetwork(engine))
        if (auto found = node->searchService().results(gid))
            return *found;
    throwError(ErrorCode::Generic, "No ED2K search with GID {}", formatGid(gid));
}

Json searchMore(Engine& engine, const Json& params)
{
    const Gid gid = searchGid(params);
    Network* node = existingNetwork(engine);
    return node != nullptr && node->searchService().more(gid);
}

Json removeSearch(Engine& engine, const Json& params)
{
    const Gid gid = searchGid(params);
    if (Network* node = existingNetwork(engine))
        node->searchService().remove(gid);
    return "OK";
}

Json ed2kStatus(Engine& engine)
{
    Json out = Json::object();
    network(engine).status(out);
    return out;
}

}  // namespace

std::vector<RemoteMethod> remoteMethods()
{
    return {
        {"tulvo.ed2kSearch", ed2kSearch},
        {.name = "tulvo.getEd2kSearchResults", .call = searchResults, .changesNothing = true},
        {"tulvo.ed2kSearchMore", searchMore},
        {"tulvo.removeEd2kSearch", removeSearch},
        {"tulvo.getEd2kStatus", [](Engine& engine, Json&) { return ed2kStatus(engine); }},
    };
}

}  // namespace tulvo::ed2k
