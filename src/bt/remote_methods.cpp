// The remote methods only BitTorrent downloads and the BitTorrent session
// understand: peers, trackers and web seeds of one download, recheck and
// announce, the peer blocklist, the session's state, and a look into a
// torrent file without adding it. Everything libtorrent stays behind the
// task and session operations.
#include "bt/remote_methods.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bt/blocklist.h"
#include "bt/bt_task.h"
#include "bt/session.h"
#include "bt/torrent_file.h"
#include "core/error.h"
#include "engine/engine.h"
#include "engine/remote_params.h"
#include "engine/task.h"

namespace tulvo::bt {

namespace {

// The BitTorrent download a GID text names; any other download fails with
// "GID {} is not a BitTorrent download", the text as sent.
std::shared_ptr<BtTask> btTaskParam(Engine& engine, const Json& params)
{
    auto bt = std::dynamic_pointer_cast<BtTask>(taskParam(engine, params, 0));
    if (!bt)
        throwError(ErrorCode::Generic, "GID {} is not a BitTorrent download", textParam(params, 0, "GID"));
    return bt;
}

// Any download may be asked: only a running BitTorrent download has peers,
// and one still being added answers none rather than an error.
Json getPeers(Engine& engine, const Json& params)
{
    auto bt = std::dynamic_pointer_cast<BtTask>(taskParam(engine, params, 0));
    if (!bt || bt->state() != TaskState::Active)
        return Json::array();
    try {
        return bt->peers();
    } catch (const Error&) {
        return Json::array();
    }
}

// Every element is checked before the task sees any, so a refused list
// changes nothing. Tiers beyond 32 bits saturate; the task clamps the live
// tier to 0..255 and keeps the given one in the announce list.
std::vector<BtTask::TrackerEntry> trackerEntries(const Json& params)
{
    std::vector<BtTask::TrackerEntry> entries;
    for (const Json& element : listParam(params, 1, "trackers")) {
        // find answers end() for anything but an object.
        const auto url = element.find("url");
        const auto tier = element.find("tier");
        const bool integerTier = tier != element.end() && tier->is_number_integer() &&
                                 (!tier->is_number_unsigned() ||
                                  tier->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()));
        if (url == element.end() || !url->is_string() || !integerTier)
            throwError(ErrorCode::Generic, "Each tracker needs a string url and an integer tier");
        const int64_t value = tier->get<int64_t>();
        entries.push_back({url->get<std::string>(),
                           static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                                    std::numeric_limits<int32_t>::max()))});
    }
    return entries;
}

Json replaceTrackers(Engine& engine, const Json& params)
{
    auto task = btTaskParam(engine, params);
    task->replaceTrackers(trackerEntries(params));
    return gidText(*task);
}

Json replaceWebSeeds(Engine& engine, const Json& params)
{
    auto task = btTaskParam(engine, params);
    task->replaceWebSeeds(stringsParam(params, 1));
    return gidText(*task);
}

Json addPeers(Engine& engine, const Json& params)
{
    auto task = btTaskParam(engine, params);
    const auto [added, failed] = task->addPeers(stringsParam(params, 1));
    Json out = Json::object();
    out["added"] = added;
    out["failed"] = failed;
    return out;
}

// Every rule is checked alone before anything is installed, so a refused
// list leaves the session's filter as it was. Each rule must stand for
// exactly one range: comments, blank texts and DAT lines that allow
// (level 127 and up) are refused rather than counted as nothing.
Json setPeerBlocklist(Engine& engine, const Json& params)
{
    std::string joined;
    for (const std::string& rule : stringsParam(params, 0)) {
        if (rule.find('\n') != std::string::npos || parseBlocklist(rule).ruleCount != 1)
            throwError(ErrorCode::Generic, "Invalid blocklist rule: {}", rule);
        joined += rule;
        joined += '\n';
    }
    const Blocklist blocklist = parseBlocklist(joined);
    const uint64_t revision = session(engine).setPeerBlocklist(blocklist);
    Json out = Json::object();
    out["ruleCount"] = blocklist.ruleCount;
    out["revision"] = revision;
    return out;
}

Json getBtSessionStatus(Engine& engine)
{
    return session(engine).status();
}

Json inspectTorrent(const Json& params)
{
    return torrentInfoJson(loadTorrent(base64Param(params, 0, "torrent")));
}

}  // namespace

std::vector<RemoteMethod> remoteMethods()
{
    // An action on one download, answered with its GID.
    const auto gidAfter = [](void (BtTask::*action)()) {
        return [action](Engine& engine, Json& params) -> Json {
            auto task = btTaskParam(engine, params);
            (task.get()->*action)();
            return gidText(*task);
        };
    };
    return {
        {"tulvo.getPeers", getPeers},
        {"tulvo.getBtTrackers",
         [](Engine& engine, Json& params) -> Json { return btTaskParam(engine, params)->trackers(); }},
        {"tulvo.forceBtRecheck", gidAfter(&BtTask::forceRecheck)},
        {"tulvo.forceBtAnnounce", gidAfter(&BtTask::forceAnnounce)},
        {"tulvo.replaceBtTrackers", replaceTrackers},
        {"tulvo.replaceBtWebSeeds", replaceWebSeeds},
        {"tulvo.addBtPeers", addPeers},
        {"tulvo.setBtPeerBlocklist", setPeerBlocklist},
        {"tulvo.getBtSessionStatus", [](Engine& engine, Json&) { return getBtSessionStatus(engine); }},
        {"tulvo.inspectTorrent", [](Engine&, Json& params) { return inspectTorrent(params); }},
    };
}

}  // namespace tulvo::bt
