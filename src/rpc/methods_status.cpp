// The read-only methods of the core table: status of one download and of
// windows of the engine's lists, a download's URIs, files and servers, and the
// engine's totals. Every answer is built afresh from the live tasks.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/engine.h"
#include "engine/remote_params.h"
#include "rpc/dispatcher.h"
#include "rpc/method_tables.h"

namespace tulvo::rpc {

namespace {

// More keys than any status has.
constexpr size_t manyKeys = 64;

// The status with the keys asked for. A download's status looks each of its
// keys up in the list, so a long list (the client's to make) is matched
// once, against the whole status, instead.
Json statusFor(Task& task, const std::vector<std::string>& keys)
{
    if (keys.size() <= manyKeys)
        return statusOf(task, keys);
    const std::unordered_set<std::string_view> wanted(keys.begin(), keys.end());
    Json whole = statusOf(task, {});
    Json status = Json::object();
    auto& members = static_cast<Json::object_t::Container&>(status.get_ref<Json::object_t&>());
    for (auto& [key, value] : whole.get_ref<Json::object_t&>())
        if (wanted.contains(key))
            members.emplace_back(key, std::move(value));
    return status;
}

// The statuses of the tasks, one per call: a long list is answered in
// slices. The tasks are those of the moment the call came.
Dispatcher::ListNext statuses(std::vector<TaskPtr> tasks, std::vector<std::string> keys)
{
    auto state = std::make_shared<std::pair<std::vector<TaskPtr>, size_t>>(std::move(tasks), 0);
    return [state, keys = std::move(keys)]() -> std::optional<Json> {
        auto& [list, next] = *state;
        if (next >= list.size())
            return std::nullopt;
        TaskPtr task = std::move(list[next++]);
        return statusFor(*task, keys);
    };
}

// offset counts from the front when 0 or more, from the back (-1: the last
// one, listed backwards) when negative; at most num downloads.
Dispatcher::ListNext statusSlice(const std::deque<TaskPtr>& queue, const Json& params)
{
    const int64_t offset = integerParam(params, 0).value_or(0);
    const int64_t num = integerParam(params, 1).value_or(0);
    std::vector<std::string> keys = stringsParam(params, 2);
    std::vector<TaskPtr> tasks;
    const auto size = static_cast<int64_t>(queue.size());
    if (num <= 0 || size == 0)
        return statuses({}, {});
    if (offset >= 0) {
        // offset + num cannot overflow: both are at most INT64_MAX and the
        // end is clamped before adding.
        const int64_t end = offset >= size ? offset : std::min(size, offset + std::min(num, size));
        for (int64_t i = offset; i < end; ++i)
            tasks.push_back(queue[static_cast<size_t>(i)]);
        return statuses(std::move(tasks), std::move(keys));
    }
    if (offset < -size)
        return statuses({}, {});
    const int64_t start = size + offset;
    const int64_t last = std::max<int64_t>(0, start - std::min(num, size) + 1);
    for (int64_t i = start; i >= last; --i)
        tasks.push_back(queue[static_cast<size_t>(i)]);
    return statuses(std::move(tasks), std::move(keys));
}

Json uris(Engine& engine, const Json& params)
{
    const TaskPtr task = taskParam(engine, params, 0);
    Json answer = Json::array();
    const std::vector<FileEntry> files = task->files();
    if (files.empty())
        return answer;
    for (const FileUri& uri : files.front().uris) {
        Json item = Json::object();
        item["uri"] = uri.uri;
        item["status"] = uri.used ? "used" : "waiting";
        answer.push_back(std::move(item));
    }
    return answer;
}

Json filesOf(Engine& engine, const Json& params)
{
    const TaskPtr task = taskParam(engine, params, 0);
    Json status = Json::object();
    task->writeStatus(status, {"files"});
    if (auto it = status.find("files"); it != status.end())
        return std::move(*it);
    return nullptr;
}

Json servers(Engine& engine, const Json& params)
{
    const TaskPtr task = taskParam(engine, params, 0);
    Json answer = Json::array();
    for (const FileEntry& file : task->files()) {
        Json used = Json::array();
        for (const FileUri& uri : file.uris) {
            if (!uri.used)
                continue;
            Json server = Json::object();
            server["uri"] = uri.uri;
            server["currentUri"] = uri.effectiveUrl.empty() ? uri.uri : uri.effectiveUrl;
            server["downloadSpeed"] = "0";
            used.push_back(std::move(server));
        }
        Json item = Json::object();
        item["index"] = std::to_string(file.index);
        item["servers"] = std::move(used);
        answer.push_back(std::move(item));
    }
    return answer;
}

Dispatcher::ListNext active(Engine& engine, const Json& params)
{
    // A copy: a status call may not change the list, but the list must not
    // move under the walk whatever a task does.
    auto tasks = engine.activeTasks();
    if (tasks.empty())
        return statuses({}, {});  // no download reads the keys
    std::vector<std::string> keys = stringsParam(params, 0);
    return statuses(std::move(tasks), std::move(keys));
}

Json globalStat(const Engine& engine)
{
    const GlobalStat stat = engine.globalStat();
    Json answer = Json::object();
    answer["downloadSpeed"] = std::to_string(stat.downloadSpeed);
    answer["uploadSpeed"] = std::to_string(stat.uploadSpeed);
    answer["numActive"] = std::to_string(stat.numActive);
    answer["numWaiting"] = std::to_string(stat.numWaiting);
    answer["numStopped"] = std::to_string(stat.numStopped);
    answer["numStoppedTotal"] = std::to_string(stat.numStoppedTotal);
    return answer;
}

}  // namespace

void registerStatusMethods(Dispatcher& dispatcher, Engine& engine)
{
    constexpr auto reads = Dispatcher::Effect::ChangesNothing;
    dispatcher.add(
        "tulvo.tellStatus",
        [&engine](Json& params) { return statusFor(*taskParam(engine, params, 0), stringsParam(params, 1)); },
        reads);
    dispatcher.add("tulvo.getUris", [&engine](Json& params) { return uris(engine, params); }, reads);
    dispatcher.add("tulvo.getFiles", [&engine](Json& params) { return filesOf(engine, params); }, reads);
    dispatcher.add("tulvo.getServers", [&engine](Json& params) { return servers(engine, params); }, reads);
    dispatcher.addList("tulvo.tellActive", [&engine](Json& params) { return active(engine, params); }, reads);
    dispatcher.addList(
        "tulvo.tellWaiting", [&engine](Json& params) { return statusSlice(engine.waitingTasks(), params); }, reads);
    dispatcher.addList(
        "tulvo.tellStopped", [&engine](Json& params) { return statusSlice(engine.stoppedTasks(), params); }, reads);
}

void registerGlobalStatMethod(Dispatcher& dispatcher, Engine& engine)
{
    dispatcher.add(
        "tulvo.getGlobalStat", [&engine](Json&) { return globalStat(engine); }, Dispatcher::Effect::ChangesNothing);
}

}  // namespace tulvo::rpc
