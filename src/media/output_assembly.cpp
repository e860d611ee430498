// assembleOutput: the recorded segments, checked against their digests,
// split into runs by period and discontinuity, each track of a run one
// remux input, each run placed on the output timeline and written into one
// staging file.
#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/path.h"
#include "media/media_cache.h"
#include "media/media_paths.h"
#include "media/output_runs.h"
#include "media/publication.h"
#include "media/remux_input.h"
#include "media/remuxer.h"

namespace tulvo::media {

namespace {

constexpr size_t kVerifyThreads = 4;

// (period, discontinuity) -> track -> its segments in the store's order.
using Runs = std::map<std::pair<int64_t, int64_t>, std::map<std::string, std::vector<MediaSegment>>>;

// Every recorded file must still be the one recorded; each path is hashed
// once, unless this run hashed it already and it has not changed since.
// The files are hashed on a few threads at once, since reading and hashing
// them is most of the check; the first problem in the segments' order is
// the one reported, as if they had been hashed one by one. A stop request
// ends the check without an answer: the assembly is abandoned anyway.
void verifySegments(const std::vector<MediaSegment>& segments, const std::map<std::string, std::string>& known,
                    const std::atomic<uint8_t>& stop)
{
    struct Hashed {
        std::string digest;
        std::exception_ptr failure;
    };
    std::map<std::string, Hashed> files;
    for (const MediaSegment& segment : segments) {
        files.try_emplace(segment.path);
        if (!segment.init.empty())
            files.try_emplace(segment.init);
    }
    std::vector<std::pair<const std::string, Hashed>*> work;
    for (auto& file : files) {
        if (auto digest = known.find(file.first); digest != known.end())
            file.second.digest = digest->second;
        else
            work.push_back(&file);
    }
    std::atomic<size_t> next{0};
    auto hashSome = [&] {
        for (size_t i = next++; i < work.size() && stop.load() == 0; i = next++) {
            try {
                work[i]->second.digest = fileSha256Hex(work[i]->first);
            } catch (...) {
                work[i]->second.failure = std::current_exception();
            }
        }
    };
    std::vector<std::future<void>> helpers;
    for (size_t i = 1; i < std::min(kVerifyThreads, work.size()); ++i)
        helpers.push_back(std::async(std::launch::async, hashSome));
    hashSome();
    for (std::future<void>& helper : helpers)
        helper.get();
    if (stop.load() != 0)
        return;

    auto matches = [&files](const std::string& path, const std::string& digest) {
        const Hashed& hashed = files.at(path);
        if (hashed.failure)
            std::rethrow_exception(hashed.failure);
        return hashed.digest == digest;
    };
    for (const MediaSegment& segment : segments) {
        const bool initIntact = segment.init.empty() || matches(segment.init, segment.initDigest);
        if (!matches(segment.path, segment.digest) || !initIntact)
            throw std::runtime_error("Media recovery data is damaged; resume to fetch it again");
    }
}

// The digests this run knows already for the recorded files, unchanged since.
std::map<std::string, std::string> knownDigests(const std::vector<MediaSegment>& segments,
                                                const AssemblyOptions& options)
{
    std::map<std::string, std::string> known;
    if (!options.knownDigest)
        return known;
    for (const MediaSegment& segment : segments) {
        for (const std::string* path : {&segment.path, &segment.init}) {
            if (path->empty() || known.contains(*path))
                continue;
            if (std::optional<std::string> digest = options.knownDigest(*path))
                known.emplace(*path, std::move(*digest));
        }
    }
    return known;
}

// Where a run's tracks end, and what follows it.
RunExtent extentOf(const Runs& runs, Runs::const_iterator run)
{
    RunExtent extent;
    extent.final = true;
    extent.later = std::next(run) != runs.end();
    for (auto later = std::next(run); later != runs.end(); ++later) {
        if (later->first.first > run->first.first) {
            extent.nextPeriod = later->first.first;
            break;
        }
    }
    for (const auto& [track, trackSegments] : run->second) {
        int64_t end = std::numeric_limits<int64_t>::min();
        for (const MediaSegment& segment : trackSegments)
            end = std::max(end, segment.start + segment.duration);
        extent.ends.push_back(end);
    }
    return extent;
}

// One remux input per track of a run, each open at its first segment.
std::vector<std::unique_ptr<RemuxInput>> openRunInputs(const Runs::mapped_type& tracks, int64_t hlsBase,
                                                       const std::atomic<uint8_t>& stop)
{
    std::vector<std::unique_ptr<RemuxInput>> owned;
    for (const auto& [track, trackSegments] : tracks) {
        auto input = std::make_unique<RemuxInput>();
        input->stopFlag = &stop;
        input->trackType = trackSegments.front().type;
        input->segments = trackSegments;
        input->hlsBase = hlsBase;
        input->openNextGroup();
        owned.push_back(std::move(input));
    }
    return owned;
}

// The tracks of a collection are aligned at their common start.
void alignCollection(const std::vector<RemuxInput*>& inputs)
{
    int64_t earliest = kUnbounded;
    for (const RemuxInput* input : inputs) {
        if (demuxerStart(*input) != kNoTimestamp)
            earliest = std::min(earliest, demuxerStart(*input) + input->groupOffset);
    }
    for (RemuxInput* input : inputs) {
        input->globalOffset = earliest == kUnbounded ? 0 : -earliest;
        input->windowStart = 0;
        input->windowEnd = kUnbounded;
    }
}

// Places a run's inputs on the output timeline and sets their window.
void placeRun(const Runs& runs, Runs::const_iterator run, const std::vector<RemuxInput*>& inputs, int64_t hlsBase,
              const Remuxer& remuxer, const AssemblyOptions& options, int64_t& recordStart)
{
    if (options.collection) {
        alignCollection(inputs);
        return;
    }
    RunPlace place;
    if (run->second.begin()->second.front().hls) {
        int64_t first = kUnbounded;
        for (const auto& [track, trackSegments] : run->second)
            first = std::min(first, trackSegments.front().start);
        place = placeHlsRun(inputs, first, run == runs.begin(), hlsBase, remuxer.mediaEnd, options, recordStart);
    } else {
        place = placeDashRun(inputs, run->first.first, options, recordStart);
    }
    const int64_t windowEnd = runWindowEnd(inputs, extentOf(runs, run), place, options, recordStart);
    for (RemuxInput* input : inputs)
        input->windowEnd = windowEnd;
}

// Remuxes every run, in order, into the staging file.
void remuxRuns(const std::vector<MediaSegment>& segments, const std::string& stagingPath,
               const AssemblyOptions& options, const std::atomic<uint8_t>& stop, Remuxer& remuxer)
{
    Runs runs;
    int64_t hlsBase = kUnbounded;
    for (const MediaSegment& segment : segments) {
        runs[{segment.period, segment.discontinuity}][segment.track].push_back(segment);
        if (segment.hls)
            hlsBase = std::min(hlsBase, segment.start);
    }
    int64_t recordStart = kNoTimestamp;
    for (auto run = runs.cbegin(); run != runs.cend(); ++run) {
        const std::vector<std::unique_ptr<RemuxInput>> owned = openRunInputs(run->second, hlsBase, stop);
        std::vector<RemuxInput*> inputs;
        for (const std::unique_ptr<RemuxInput>& input : owned)
            inputs.push_back(input.get());
        placeRun(runs, run, inputs, hlsBase, remuxer, options, recordStart);
        remuxer.write(inputs, stagingPath, options.mediaFormat, options.includeVideo, options.includeAudio,
                      options.includeSubtitles, &stop);
    }
}

}  // namespace

StagedOutput assembleOutput(const std::vector<MediaSegment>& segments, const std::string& output,
                           const std::string& cacheDir, const AssemblyOptions& options,
                           const std::atomic<uint8_t>& stop)
{
    if (segments.empty())
        throw std::runtime_error("No complete media segments were received");
    // The recorded files are checked while they are remuxed: both only read
    // them, and the staging file is finished and kept only once the check
    // passed, so damaged data never reaches a publication. Damage is the
    // error reported even when the remux of that data failed first.
    const std::map<std::string, std::string> known = knownDigests(segments, options);
    std::future<void> check = std::async(std::launch::async | std::launch::deferred,
                                         [&segments, &known, &stop] { verifySegments(segments, known, stop); });
    const std::string gid = pathToUtf8(longPath(cacheDir).filename());
    StagingFileGuard guard(pathToUtf8(longPath(stagingPath(output, gid))));
    Remuxer remuxer;
    try {
        remuxRuns(segments, guard.path, options, stop, remuxer);
        checkSamples(remuxer);
        check.get();
    } catch (...) {
        if (check.valid())
            check.get();
        throw;
    }
    return closeStaged(remuxer, guard, stop);
}

}  // namespace tulvo::media
