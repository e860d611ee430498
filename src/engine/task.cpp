#include "engine/task.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/options.h"
#include "engine/engine.h"

namespace tulvo {

namespace {

constexpr std::array<std::string_view, 6> kStateTexts = {
    "waiting", "active", "paused", "complete", "error", "removed",
};

constexpr std::array<std::string_view, 6> kEventNames = {
    "tulvo.onDownloadStart",    "tulvo.onDownloadPause",    "tulvo.onDownloadStop",
    "tulvo.onDownloadComplete", "tulvo.onDownloadError",    "tulvo.onBtDownloadComplete",
};

std::string number(int64_t value) { return std::to_string(value); }
std::string flag(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string_view taskStateText(TaskState state)
{
    auto i = static_cast<size_t>(state);
    return i < kStateTexts.size() ? kStateTexts[i] : std::string_view{};
}

std::string eventName(Event event)
{
    auto i = static_cast<size_t>(event);
    return i < kEventNames.size() ? std::string(kEventNames[i]) : std::string{};
}

bool wantsKey(const std::vector<std::string>& keys, std::string_view key)
{
    if (keys.empty())
        return true;
    for (const auto& k : keys)
        if (k == key)
            return true;
    return false;
}

void writeFileObject(Json& out, const FileEntry& file)
{
    out = Json::object();
    out["index"] = number(file.index);
    out["path"] = file.path;
    out["length"] = number(file.length);
    out["completedLength"] = number(file.completedLength);
    out["selected"] = flag(file.selected);
    Json uris = Json::array();
    for (const auto& u : file.uris) {
        Json item = Json::object();
        item["uri"] = u.uri;
        item["status"] = u.used ? "used" : "waiting";
        uris.push_back(std::move(item));
    }
    out["uris"] = std::move(uris);
}

Task::Task(Engine& engine, Gid gid, std::shared_ptr<Options> options)
    : engine_(engine), gid_(gid), options_(std::move(options))
{
}

Task::~Task() = default;

int64_t Task::downloadSpeed() const { return 0; }
int64_t Task::receivedLength() const { return completedLength(); }
int64_t Task::uploadSpeed() const { return 0; }
int64_t Task::uploadLength() const { return 0; }
int32_t Task::connections() const { return 0; }
void Task::saveResume() {}
void Task::loadResume() {}
void Task::dropResume() {}
void Task::gidDrawn() {}
void Task::optionChanged(std::string_view) {}
std::optional<MovePlan> Task::planMove(const std::string&) const { return std::nullopt; }
void Task::setDir(const std::string& dir) { options_->set("dir", dir); }
bool Task::countsAsActive() const { return true; }
bool Task::dataComplete() const { return false; }

std::vector<std::string> Task::filePaths() const
{
    std::vector<std::string> paths;
    for (auto& file : files())
        paths.push_back(std::move(file.path));
    return paths;
}

bool Task::changeUri(uint32_t, const std::vector<std::string>&, const std::vector<std::string>&, int32_t)
{
    return false;
}

void Task::writeStatus(Json& out, const std::vector<std::string>& keys) const
{
    if (!out.is_object())
        out = Json::object();
    const bool active = state_ == TaskState::Active;
    const bool finished = state_ == TaskState::Complete || state_ == TaskState::Error ||
                          state_ == TaskState::Removed;
    if (wantsKey(keys, "gid"))
        out["gid"] = formatGid(gid_);
    if (wantsKey(keys, "status"))
        out["status"] = std::string(taskStateText(state_));
    if (wantsKey(keys, "totalLength"))
        out["totalLength"] = number(totalLength());
    if (wantsKey(keys, "completedLength"))
        out["completedLength"] = number(completedLength());
    if (wantsKey(keys, "uploadLength"))
        out["uploadLength"] = number(uploadLength());
    if (wantsKey(keys, "downloadSpeed"))
        out["downloadSpeed"] = number(active ? downloadSpeed() : 0);
    if (wantsKey(keys, "uploadSpeed"))
        out["uploadSpeed"] = number(active ? uploadSpeed() : 0);
    if (wantsKey(keys, "connections"))
        out["connections"] = number(active ? connections() : 0);
    if (wantsKey(keys, "dir"))
        out["dir"] = options_->get("dir");
    if (finished && wantsKey(keys, "errorCode"))
        out["errorCode"] = number(errorCode_);
    if (finished && wantsKey(keys, "errorMessage"))
        out["errorMessage"] = errorMessage_;
    if (!followedBy_.empty() && wantsKey(keys, "followedBy")) {
        Json list = Json::array();
        for (auto g : followedBy_)
            list.push_back(formatGid(g));
        out["followedBy"] = std::move(list);
    }
    if (following_ != 0 && wantsKey(keys, "following"))
        out["following"] = formatGid(following_);
    if (wantsKey(keys, "files")) {
        Json list = Json::array();
        for (const auto& f : files()) {
            Json item;
            writeFileObject(item, f);
            list.push_back(std::move(item));
        }
        out["files"] = std::move(list);
    }
}

void Task::complete()
{
    errorCode_ = 0;
    errorMessage_.clear();
    engine_.onTaskComplete(*this);
}

void Task::fail(int32_t code, std::string message)
{
    errorCode_ = code;
    errorMessage_ = std::move(message);
    engine_.onTaskFailed(*this);
}

}  // namespace tulvo
