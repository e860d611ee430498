// Stored progress (resume rows), option and URI changes, and what an HTTP
// download reports about itself.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/options.h"
#include "core/path.h"
#include "engine/download_claim.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/state_store.h"
#include "http/http_connection.h"
#include "http/http_task.h"

namespace tulvo::http {

std::optional<ResumeRecord> HttpTask::resumeRecord() const
{
    const RangeScheduler& ranges = schedule_.ranges();
    if (path_.empty() || ranges.totalLength <= 0 || options()->getBool("dry-run") || phase_ == Phase::Restarting)
        return std::nullopt;
    // A finished download's row goes once its data is durable; the engine's
    // completion path calls this again before it marks the task complete.
    // The row that lists every byte is written once, when the last one is
    // (tryFinish): later saves while verifying would only repeat it.
    if (finished_ || phase_ == Phase::Verifying || (phase_ == Phase::Ended && state() == TaskState::Complete))
        return std::nullopt;
    ResumeRecord record;
    record.gid = gid();
    record.uri = mirrors_.empty() ? std::string() : mirrors_.front().uri;
    record.path = path_;
    record.etag = acceptance_.etag();
    record.lastModified = acceptance_.lastModified();
    record.totalLength = ranges.totalLength;
    for (const auto& [from, to] : sink_.written())
        record.ranges.emplace_back(from, to);
    return record;
}

void HttpTask::saveResume()
{
    std::optional<ResumeRecord> record = resumeRecord();
    if (!record)
        return;
    rowMayExist_ = true;
    engine().stateStore().save(*record);
}

void HttpTask::loadResume()
{
    if (options()->getBool("remove-control-file") || options()->getBool("dry-run"))
        return;
    std::optional<ResumeRecord> record;
    try {
        record = loadStoredProgress();
    } catch (const Error&) {
        // Another process downloads the file: its row stays its own, and the
        // start says why this download cannot run.
    }
    claim_.reset();  // only a running download claims its file
    file_.release();
    if (!record || record->totalLength <= 0)
        return;
    std::optional<std::string> found = existingDataFile(record->path);
    if (!found)
        return;
    suffix_ = *found;
    path_ = record->path;
    ownsFile_ = true;
    schedule_.ranges().setTotal(record->totalLength);
    const ByteRanges kept = rangesOnDisk(*record, suffix_, false);
    std::vector<IntervalSet::Range> stored(kept.begin(), kept.end());
    schedule_.ranges().markReceived(stored);
}

void HttpTask::gidDrawn()
{
    rowMayExist_ = false;
}

void HttpTask::dropResume()
{
    engine().stateStore().remove(gid());
}

void HttpTask::optionChanged(std::string_view name)
{
    if (name == "max-download-limit")
        sink_.setRate(options()->getInt("max-download-limit"));
}

bool HttpTask::changeUri(uint32_t index, const std::vector<std::string>& remove, const std::vector<std::string>& add,
                         int32_t position)
{
    if (index != 1)
        return false;
    for (const std::string& uri : remove) {
        // Connections and piece masks keep mirror indices: those after the
        // removed one move down.
        if (const std::optional<size_t> removed = mirrors_.remove(uri)) {
            schedule_.mirrorRemoved(*removed);
            origins_.mirrorRemoved(*removed);
        }
    }
    size_t at = position < 0 ? mirrors_.size() : std::min<size_t>(static_cast<size_t>(position), mirrors_.size());
    for (const std::string& uri : add) {
        schedule_.mirrorInserted(at);
        origins_.mirrorInserted(at);
        mirrors_.insert(at, uri);
        ++at;
    }
    if (state() == TaskState::Active)
        schedule();
    return true;
}

std::vector<FileEntry> HttpTask::files() const
{
    FileEntry entry;
    entry.index = 1;
    entry.path = std::move(filePaths().front());
    entry.length = totalLength();
    entry.completedLength = completedLength();
    entry.selected = true;
    for (const Mirror& mirror : mirrors_.list())
        entry.uris.push_back({mirror.uri, mirror.used, mirror.effectiveUrl});
    return {entry};
}

std::vector<std::string> HttpTask::filePaths() const
{
    std::vector<std::string> paths;
    anyFilePath([&](const std::string& path) {
        paths.push_back(path);
        return false;
    });
    return paths;
}

bool HttpTask::anyFilePath(const std::function<bool(const std::string&)>& test) const
{
    // One path: the decided one, else the one the options name, else none yet.
    if (!path_.empty())
        return test(path_);
    if (!options()->isEmpty("out"))
        return test(resolvePath(options()->get("dir"), options()->get("out")));
    return test(std::string());
}

std::vector<std::string> HttpTask::uris() const
{
    std::vector<std::string> result;
    for (const Mirror& mirror : mirrors_.list())
        result.push_back(mirror.uri);
    return result;
}

int32_t HttpTask::connections() const
{
    return schedule_.receiving();
}

void HttpTask::writeStatus(Json& out, const std::vector<std::string>& keys) const
{
    Task::writeStatus(out, keys);
    const RangeScheduler& ranges = schedule_.ranges();
    const int64_t length = ranges.totalLength;
    if (length <= 0)
        return;
    int64_t size = 1024 * 1024;
    while ((length + size - 1) / size > 4096)
        size *= 2;
    const int64_t count = (length + size - 1) / size;
    if (wantsKey(keys, "pieceLength"))
        out["pieceLength"] = std::to_string(size);
    if (wantsKey(keys, "numPieces"))
        out["numPieces"] = std::to_string(count);
    if (wantsKey(keys, "bitfield")) {
        std::string bits(static_cast<size_t>((count + 7) / 8), '\0');
        for (int64_t i = 0; i < count; ++i)
            if (ranges.received.contains(i * size, std::min((i + 1) * size, length)))
                bits[static_cast<size_t>(i / 8)] |= static_cast<char>(0x80 >> (i % 8));
        static constexpr char digits[] = "0123456789abcdef";
        std::string hex;
        for (char c : bits) {
            hex += digits[(static_cast<unsigned char>(c) >> 4) & 0xf];
            hex += digits[static_cast<unsigned char>(c) & 0xf];
        }
        out["bitfield"] = hex;
    }
}

}  // namespace tulvo::http
