// The methods only BitTorrent downloads and the BitTorrent session
// understand: peers, trackers and web seeds of one download, recheck and
// announce, the peer blocklist, the session's state, and a look into a
// torrent file without adding it. Everything libtorrent stays behind the
// bt:: task and session operations.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bt/blocklist.h"
#include "bt/bt_task.h"
#include "bt/session.h"
#include "bt/torrent_file.h"
#include "core/error.h"
#include "engine/engine.h"
#include "engine/task.h"
#include "rpc/dispatcher.h"
#include "rpc/method_args.h"
#include "rpc/method_tables.h"

namespace tulvo::rpc {

std::shared_ptr<bt::BtTask> btTaskParam(Engine& engine, const Json& params)
{
    auto bt = std::dynamic_pointer_cast<bt::BtTask>(taskParam(engine, params, 0));
    if (!bt)
        throwError(ErrorCode::Generic, "GID {} is not a BitTorrent download", text(params, 0, "GID"));
    return bt;
}

namespace {

// Any download may be asked: only a running BitTorrent download has peers,
// and one still being added answers none rather than an error.
Json getPeers(Engine& engine, const Json& params)
{
    auto bt = std::dynamic_pointer_cast<bt::BtTask>(taskParam(engine, params, 0));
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
std::vector<bt::BtTask::TrackerEntry> trackerEntries(const Json& params)
{
    std::vector<bt::BtTask::TrackerEntry> entries;
    for (const Json& element : list(params, 1, "trackers")) {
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
    task->replaceWebSeeds(strings(params, 1));
    return gidText(*task);
}

Json addPeers(Engine& engine, const Json& params)
{
    auto task = btTaskParam(engine, params);
    const auto [added, failed] = task->addPeers(strings(params, 1));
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
    for (const std::string& rule : strings(params, 0)) {
        if (rule.find('\n') != std::string::npos || bt::parseBlocklist(rule).ruleCount != 1)
            throwError(ErrorCode::Generic, "Invalid blocklist rule: {}", rule);
        joined += rule;
        joined += '\n';
    }
    const bt::Blocklist blocklist = bt::parseBlocklist(joined);
    const uint64_t revision = bt::session(engine).setPeerBlocklist(blocklist);
    Json out = Json::object();
    out["ruleCount"] = blocklist.ruleCount;
    out["revision"] = revision;
    return out;
}

Json getBtSessionStatus(Engine& engine)
{
    return bt::session(engine).status();
}

Json inspectTorrent(const Json& params)
{
    return bt::torrentInfoJson(bt::loadTorrent(base64Param(params, 0, "torrent")));
}

}  // namespace

void registerBtMethods(Dispatcher& dispatcher, Engine& engine)
{
    dispatcher.add("tulvo.getPeers", [&engine](Json& params) { return getPeers(engine, params); });
    dispatcher.add("tulvo.getBtTrackers",
                   [&engine](Json& params) -> Json { return btTaskParam(engine, params)->trackers(); });
    dispatcher.add("tulvo.forceBtRecheck", [&engine](Json& params) -> Json {
        auto task = btTaskParam(engine, params);
        task->forceRecheck();
        return gidText(*task);
    });
    dispatcher.add("tulvo.forceBtAnnounce", [&engine](Json& params) -> Json {
        auto task = btTaskParam(engine, params);
        task->forceAnnounce();
        return gidText(*task);
    });
    dispatcher.add("tulvo.replaceBtTrackers", [&engine](Json& params) { return replaceTrackers(engine, params); });
    dispatcher.add("tulvo.replaceBtWebSeeds", [&engine](Json& params) { return replaceWebSeeds(engine, params); });
    dispatcher.add("tulvo.addBtPeers", [&engine](Json& params) { return addPeers(engine, params); });
    dispatcher.add("tulvo.setBtPeerBlocklist",
                   [&engine](Json& params) { return setPeerBlocklist(engine, params); });
    dispatcher.add("tulvo.getBtSessionStatus", [&engine](Json&) { return getBtSessionStatus(engine); });
    dispatcher.add("tulvo.inspectTorrent", [](Json& params) { return inspectTorrent(params); });
}

}  // namespace tulvo::rpc
