/*
 * Renders a task as the JSON status object clients read and supplies the default behaviour a
 * download kind may override. writeStatus walks one static table of keys, whose rows read the task
 * through its accessors, so a kind's own figures reach the output through its overrides. The end
 * of a task runs the other way: complete() and fail() record the outcome in the task and then hand
 * it to the engine.
 */
#include "engine/task.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/options.h"
#include "engine/engine.h"

namespace tulvo {

namespace {

// Indexed by the numeric value of TaskState, so the order must match the enum: Paused is 2 and
// picks "paused".
constexpr std::array<std::string_view, 6> kStateTexts = {
    "waiting", "active", "paused", "complete", "error", "removed",
};

// Indexed by the numeric value of Event in the same way: BtComplete is 5 and picks the last name.
constexpr std::array<std::string_view, 6> kEventNames = {
    "tulvo.onDownloadStart",    "tulvo.onDownloadPause",    "tulvo.onDownloadStop",
    "tulvo.onDownloadComplete", "tulvo.onDownloadError",    "tulvo.onBtDownloadComplete",
};

// Numbers and flags go out as JSON strings, so a length of 1024 is written as "1024" with its
// quotes.
std::string number(int64_t value) { return std::to_string(value); }
std::string flag(bool value) { return value ? "true" : "false"; }

bool isActive(const Task& task)
{
    return task.state() == TaskState::Active;
}

bool isFinished(const Task& task)
{
    return task.state() == TaskState::Complete || task.state() == TaskState::Error
           || task.state() == TaskState::Removed;
}

Json fileList(const Task& task)
{
    Json list = Json::array();
    for (const auto& f : task.files()) {
        Json item;
        writeFileObject(item, f);
        list.push_back(std::move(item));
    }
    return list;
}

// The common keys of a status object, in their order: a key is written when
// it is asked for and, with a condition, when that holds. Speeds and
// connections show 0 unless the task is active.
struct StatusKey {
    // A null shown means the key has no condition of its own. Plain function pointers suffice
    // because the lambdas in the table capture nothing.
    std::string_view key;
    bool (*shown)(const Task&);
    Json (*value)(const Task&);
};

constexpr StatusKey kStatusKeys[] = {
    {"gid", nullptr, [](const Task& t) -> Json { return formatGid(t.gid()); }},
    {"status", nullptr, [](const Task& t) -> Json { return std::string(taskStateText(t.state())); }},
    {"totalLength", nullptr, [](const Task& t) -> Json { return number(t.totalLength()); }},
    {"completedLength", nullptr, [](const Task& t) -> Json { return number(t.completedLength()); }},
    {"uploadLength", nullptr, [](const Task& t) -> Json { return number(t.uploadLength()); }},
    {"downloadSpeed", nullptr, [](const Task& t) -> Json { return number(isActive(t) ? t.downloadSpeed() : 0); }},
    {"uploadSpeed", nullptr, [](const Task& t) -> Json { return number(isActive(t) ? t.uploadSpeed() : 0); }},
    {"connections", nullptr, [](const Task& t) -> Json { return number(isActive(t) ? t.connections() : 0); }},
    {"dir", nullptr, [](const Task& t) -> Json { return t.options()->get("dir"); }},
    {"errorCode", isFinished, [](const Task& t) -> Json { return number(errorNumber(t.errorCode())); }},
    {"errorMessage", isFinished, [](const Task& t) -> Json { return t.errorMessage(); }},
    {"followedBy", [](const Task& t) { return !t.followedBy().empty(); },
     [](const Task& t) -> Json {
         Json list = Json::array();
         for (Gid g : t.followedBy())
             list.push_back(formatGid(g));
         return list;
     }},
    {"following", [](const Task& t) { return t.following() != 0; },
     [](const Task& t) -> Json { return formatGid(t.following()); }},
    {"files", nullptr, fileList},
};

}  // namespace

std::string_view taskStateText(TaskState state)
{
    // A negative value turns into a huge index here, so the one upper bound test catches it as
    // well and the text comes back empty.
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
    // Drops whatever out held before, unlike writeStatus, which adds to an existing object.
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
// Writes into the option set itself, so everyone sharing that pointer sees the new folder, as does
// the "dir" status key.
void Task::setDir(const std::string& dir) { options_->set("dir", dir); }
bool Task::countsAsActive() const { return true; }
bool Task::dataComplete() const { return false; }

std::vector<std::string> Task::filePaths() const
{
    std::vector<std::string> paths;
    // files() returns a fresh vector that lives until the loop ends, so its paths can be moved out
    // without touching the task.
    for (auto& file : files())
        paths.push_back(std::move(file.path));
    return paths;
}

bool Task::anyFilePath(const std::function<bool(const std::string&)>& test) const
{
    // Goes through the virtual filePaths(), which builds the full list before the first test;
    // stopping early saves only the remaining tests.
    for (const std::string& path : filePaths())
        if (test(path))
            return true;
    return false;
}

bool Task::changeUri(uint32_t, const std::vector<std::string>&, const std::vector<std::string>&, int32_t)
{
    return false;
}

void Task::writeStatus(Json& out, const std::vector<std::string>& keys) const
{
    // An object already holding keys is kept and added to; anything else, such as a fresh null
    // value, is replaced by an empty object.
    if (!out.is_object())
        out = Json::object();
    // The value function runs last, so the file list, the costliest row, is built only when
    // "files" is wanted.
    for (const StatusKey& row : kStatusKeys)
        if ((row.shown == nullptr || row.shown(*this)) && wantsKey(keys, row.key))
            out[std::string(row.key)] = row.value(*this);
}

void Task::complete()
{
    // Clears what an earlier failure may have left, before the engine is called and can read the
    // result from the task.
    errorCode_ = ErrorCode::None;
    errorMessage_.clear();
    engine_.onTaskComplete(*this);
}

void Task::fail(ErrorCode code, std::string message)
{
    // Code and message are stored first because the engine receives only the task and has to find
    // them there.
    errorCode_ = code;
    errorMessage_ = std::move(message);
    engine_.onTaskFailed(*this);
}

}  // namespace tulvo
