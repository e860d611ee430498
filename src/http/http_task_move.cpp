// Moving a paused download to another directory: which file goes where, and
// pointing the download at its new place once the engine has moved it.
#include <filesystem>

#include "core/options.h"
#include "core/path.h"
#include "engine/file.h"
#include "http/http_task.h"

namespace tulvo::http {

namespace {

// The path's place under dir carried over to newDir, so sub-directories below
// dir stay; a path outside dir keeps only its file name.
std::string pathUnder(const std::string& path, const std::string& dir, const std::string& newDir)
{
    const std::filesystem::path relative =
        pathFromUtf8(path).lexically_normal().lexically_relative(pathFromUtf8(dir.empty() ? "." : dir).lexically_normal());
    const std::string text = pathToUtf8(relative);
    if (!text.empty() && text != "." && !text.starts_with("..") && !relative.is_absolute())
        return resolvePath(newDir, text);
    return resolvePath(newDir, pathToUtf8(pathFromUtf8(path).filename()));
}

}  // namespace

std::optional<MovePlan> HttpTask::planMove(const std::string& dir) const
{
    // Always a plan, possibly empty: a download with no file yet can move too,
    // it only changes where its file will be made.
    MovePlan plan;
    if (!path_.empty() && fileExists(dataFile()))
        plan.emplace_back(dataFile(), pathUnder(path_, options()->get("dir"), dir) + suffix_);
    return plan;
}

void HttpTask::setDir(const std::string& dir)
{
    if (!path_.empty())
        path_ = pathUnder(path_, options()->get("dir"), dir);
    Task::setDir(dir);
    saveResume();
}

}  // namespace tulvo::http
