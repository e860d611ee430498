// Per-download options onto libtorrent's add-torrent parameters.
#include "bt/torrent_options.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include <libtorrent/torrent_info.hpp>

#include "core/select_file.h"
#include "bt/torrent_params_lt.h"
#include "core/error.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"

namespace tulvo::bt {

namespace {

struct PriorityName {
    std::string_view name;
    uint8_t priority;
};

// Names are compared exactly, so "High" is refused.
constexpr PriorityName priorityNames[] = {
    {"off", priorityOff},
    {"normal", priorityNormal},
    {"high", priorityHigh},
    {"top", priorityTop},
};

// Digits only, so that " 2" or "2 " is refused as an index.
std::optional<int64_t> wholeNumber(std::string_view text)
{
    // Signs and inner spaces fail here too, before parseUnsigned sees the text.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return parseUnsigned(text);
}

// "INDEX=VALUE" pieces of an option, each with its 0-based file index and
// its value; a bad index throws Error 28 "Invalid {option} entry {}".
template <typename Each>
void forEachIndexedEntry(const std::string& text, char separator, int fileCount, std::string_view option, Each&& each)
{
    // Empty pieces are skipped, so an unset option or a trailing separator is no error.
    for (const std::string& piece : split(text, separator)) {
        const std::string_view entry = trim(piece);
        if (entry.empty())
            continue;
        const size_t equals = entry.find('=');
        const std::optional<int64_t> index =
            equals == std::string_view::npos ? std::nullopt : wholeNumber(entry.substr(0, equals));
        // With three files, "3=high" passes index 2 on, while "0=high", "4=high" and a bare "high"
        // all throw.
        if (!index || *index < 1 || *index > fileCount)
            throwError(ErrorCode::BadInput, "Invalid {} entry {}", option, entry);
        // Only the first "=" splits the entry, so "1=a=b" has the value "a=b". The value is a view
        // into the current piece; a callback that keeps it must copy it.
        each(static_cast<int>(*index - 1), entry.substr(equals + 1));
    }
}

// The highest whole number in a text; 0 when it holds none.
int64_t highestNumber(std::string_view text)
{
    int64_t highest = 0;
    int64_t current = 0;
    for (const char c : text) {
        // Capped at each digit, so a long run of digits cannot overflow. In "1-3,12" the numbers
        // seen are 1, 3, 1 and 12, and the result is 12.
        if (c >= '0' && c <= '9')
            current = std::min<int64_t>(current * 10 + (c - '0'), std::numeric_limits<int32_t>::max());
        else
            current = 0;
        highest = std::max(highest, current);
    }
    return highest;
}

// Far beyond any real torrent, so that a mistyped number does not make
// the list big.
constexpr int64_t maxProvisionalFiles = 1 << 20;

}  // namespace

std::vector<uint8_t> provisionalPriorities(const Options& options)
{
    // Every number in these two options is a file number.
    const int64_t highest =
        std::max(highestNumber(options.get("select-file")), highestNumber(options.get("bt-file-priority")));
    // A number capped by highestNumber is above this limit as well, so the cast to int below keeps
    // its value.
    if (highest < 1 || highest > maxProvisionalFiles)
        return {};
    try {
        return filePriorities(options, static_cast<int>(highest));
    } catch (const Error&) {
        return {};
    }
}

// Works in two passes, select-file and then bt-file-priority, so the second wins. For four files,
// select-file "2" with "4=high" gives 0, 4, 0, 6: file 4 is on although it was not selected.
std::vector<uint8_t> filePriorities(const Options& options, int fileCount)
{
    // Without select-file, files start at normal priority; a negative count is taken as zero.
    std::vector<uint8_t> priorities(static_cast<size_t>(std::max(fileCount, 0)), priorityNormal);
    const std::string selectFile = options.get("select-file");
    if (!selectFile.empty()) {
        // A select-file value turns the default round: what it does not name is off.
        std::fill(priorities.begin(), priorities.end(), priorityOff);
        for (const int index : parseSelectFile(selectFile, fileCount))
            priorities[static_cast<size_t>(index - 1)] = priorityNormal;
    }
    forEachIndexedEntry(options.get("bt-file-priority"), ',', fileCount, "bt-file-priority",
                        [&](int index, std::string_view rest) {
                            const std::string_view value = trim(rest);
                            const auto* named =
                                std::find_if(std::begin(priorityNames), std::end(priorityNames),
                                             [&](const PriorityName& p) { return p.name == value; });
                            // An empty value, as in "3=", matches no name and is refused as well.
                            if (named == std::end(priorityNames))
                                throwError(ErrorCode::BadInput, "Invalid file priority {}", value);
                            priorities[static_cast<size_t>(index)] = named->priority;
                        });
    return priorities;
}

void applyTrackerOptions(TorrentParams& torrent, const Options& options)
{
    auto& params = torrent.impl().params;
    // Makes the two lists equally long, with tier 0 for trackers that have none. The erasing below
    // uses one index for both.
    params.tracker_tiers.resize(params.trackers.size(), 0);
    const std::vector<std::string> excluded = split(options.get("bt-exclude-tracker"), ',');
    const bool excludeAll = std::any_of(excluded.begin(), excluded.end(),
                                        [](const std::string& piece) { return trim(piece) == "*"; });
    // Runs from the back, so erasing an entry does not shift those still to be visited.
    for (size_t i = params.trackers.size(); i-- > 0;) {
        const bool drop = excludeAll || std::any_of(excluded.begin(), excluded.end(), [&](const std::string& piece) {
                              return trim(piece) == params.trackers[i];
                          });
        if (drop) {
            params.trackers.erase(params.trackers.begin() + static_cast<std::ptrdiff_t>(i));
            params.tracker_tiers.erase(params.tracker_tiers.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
    // Tiers 0, 0 and 1 give 2 as the next one. The empty case is split off because max_element
    // would have nothing to point at.
    int nextTier = params.trackers.empty()
                       ? 0
                       : *std::max_element(params.tracker_tiers.begin(), params.tracker_tiers.end()) + 1;
    for (const std::string& piece : split(options.get("bt-tracker"), ',')) {
        const std::string url(trim(piece));
        // The list already includes URLs added by this loop, so a repeat within bt-tracker is
        // dropped too. Exclusion has run by now, so a URL named in both options ends up in the
        // list.
        if (url.empty() || std::find(params.trackers.begin(), params.trackers.end(), url) != params.trackers.end())
            continue;
        params.trackers.push_back(url);
        // Tiers stop at 255; URLs beyond that share the last one.
        params.tracker_tiers.push_back(std::min(255, nextTier));
        ++nextTier;
    }
}

void applyIndexOut(TorrentParams& torrent, const Options& options)
{
    auto& params = torrent.impl().params;
    // A magnet link without metadata has no file count to check the indexes against.
    if (!params.ti)
        return;
    // A list option keeps one value a line.
    forEachIndexedEntry(options.get("index-out"), '\n', params.ti->num_files(), "index-out",
                        [&](int index, std::string_view rest) {
                            // The entry was trimmed as a whole, but a space right after the "="
                            // stays part of the path.
                            const std::string path(rest);
                            if (!isSafeRelativePath(path))
                                throwError(ErrorCode::BadInput,
                                           "index-out path {} must stay inside the download directory", path);
                            // Replaces any rename the parameters already held for this file.
                            params.renamed_files[libtorrent::file_index_t(index)] = path;
                        });
}

}  // namespace tulvo::bt
