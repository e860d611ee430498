// The methods only BitTorrent downloads and the BitTorrent session
// understand: peers, trackers and web seeds of one download, recheck and
// announce, the peer blocklist, the session's state, and a look into a
// torrent file without adding it. Everything libtorrent stays behind the
// bt:: task and session operations.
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
    dispatcher.add("tulvo.setBtPeerBlocklist",
                   [&engine](Json& params) { return setPeerBlocklist(engine, params); });
    dispatcher.add("tulvo.getBtSessionStatus", [&engine](Json&) { return getBtSessionStatus(engine); });
    dispatcher.add("tulvo.inspectTorrent", [](Json& params) { return inspectTorrent(params); });
}

}  // namespace tulvo::rpc
