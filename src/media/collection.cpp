/*
 * Runs a captured collection from its track list to finalisation. When one file can stand for each
 * track, the first bytes of each are fetched and probed with FFmpeg, the request picks video and
 * audio among the results, and the plan shrinks to the picks; otherwise the whole plan is kept and
 * placeholder tracks are listed. The track list is saved before whole files are fetched. Each file
 * is then fetched, decrypted if the plan has keys, and committed, in plan order, and finalisation
 * follows the last one.
 */
#include "media/collection.h"

#include <algorithm>
#include <fstream>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "fetch/content_disposition.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/ffmpeg_api.h"
#include "media/media_paths.h"
#include "media/pipeline.h"
#include "media/remux_input.h"
#include "media/streaming/iso_boxes.h"
#include "media/transport.h"

namespace tulvo::media {

namespace {

// Both the composite and the inspected path throw this, so an empty selection reads the same
// whichever way the collection went.
constexpr const char* kNoContent = "Select output content";

Failure unsupported(const std::string& text) { return Failure(FailureKind::UnsupportedSelection, text); }

bool hasType(const InputPlan& plan, const std::string& type)
{
    return std::any_of(plan.tracks.begin(), plan.tracks.end(),
                       [&](const InputPlan::Track& track) { return track.type == type; });
}

double frameRateOf(const AVStream& stream)
{
    // The average rate is preferred, and r_frame_rate serves when the average has a zero
    // numerator. A zero on either side of the chosen fraction gives 0 instead of a division by
    // zero; 30000/1001 gives about 29.97.
    const AVRational rate = stream.avg_frame_rate.num != 0 ? stream.avg_frame_rate : stream.r_frame_rate;
    return rate.num == 0 || rate.den == 0 ? 0 : static_cast<double>(rate.num) / rate.den;
}

// What the ISO boxes at the start of a captured file say of its length.
int64_t isoDurationMs(const std::string& path)
{
    std::ifstream file(longPath(path), std::ios::binary);
    std::string prefix(static_cast<size_t>(kInspectedBytes), '\0');
    file.read(prefix.data(), static_cast<std::streamsize>(prefix.size()));
    // A file shorter than the buffer puts the stream in a failed state, but gcount still tells how
    // many bytes arrived, so the zero padding is cut off before parsing. A file that did not open
    // leaves an empty prefix.
    prefix.resize(static_cast<size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    return streaming::movieDurationMs(streaming::readMovieInfo(prefix));
}

}  // namespace

bool inspectsCollection(const InputPlan& plan)
{
    // Exactly one URL per track also rules out an empty list, which lets runCollection call
    // urls.front() without a check. A plan of a single track takes the composite path.
    return plan.tracks.size() >= 2 && !hasType(plan, "subtitle") &&
           std::all_of(plan.tracks.begin(), plan.tracks.end(),
                       [](const InputPlan::Track& track) { return track.urls.size() == 1; });
}

std::optional<InspectedFile> inspectCapturedFile(const std::string& path, const std::string& planType,
                                                 const std::atomic<uint8_t>* stopFlag)
{
    const FfmpegApi& api = ffmpeg();
    RemuxInput input;
    input.files = {path};
    input.trackType = planType;
    input.stopFlag = stopFlag;
    input.open();

    InspectedFile result;
    bool video = false;
    bool audio = false;
    // Only the first video and the first audio stream are described; the two flags pass over later
    // ones.
    for (unsigned i = 0; i < input.input->nb_streams; ++i) {
        const AVStream& stream = *input.input->streams[i];
        const AVCodecParameters& parameters = *stream.codecpar;
        if (parameters.codec_type == AVMEDIA_TYPE_VIDEO && !video) {
            video = true;
            result.track.codec = api.codecName(parameters.codec_id);
            result.track.width = parameters.width;
            result.track.height = parameters.height;
            result.track.frameRate = frameRateOf(stream);
        } else if (parameters.codec_type == AVMEDIA_TYPE_AUDIO && !audio) {
            audio = true;
            // Video names the codec whatever the stream order: audio sets it only while no video
            // has been seen, and a video stream found later overwrites it.
            if (!video)
                result.track.codec = api.codecName(parameters.codec_id);
        }
    }
    if (!video && !audio)
        return std::nullopt;
    result.track.type = video && audio ? "muxed" : video ? "video" : "audio";
    result.durationMs = isoDurationMs(path);
    return result;
}

int64_t capturedBandwidth(int64_t totalBytes, int64_t durationMs)
{
    // Bytes times 8000 over milliseconds is bits per second: 5,000,000 bytes over 10,000 ms give
    // 4,000,000.
    if (totalBytes <= 0 || durationMs <= 0)
        return 0;
    // The product leaves the 64-bit range from about 1.15e15 bytes on, so it is formed in 128
    // bits, and a quotient that is still too large is capped.
    const __int128 bits = static_cast<__int128>(totalBytes) * 8000 / durationMs;
    return bits > INT64_MAX ? INT64_MAX : static_cast<int64_t>(bits);
}

std::optional<int64_t> contentRangeTotal(const std::map<std::string, std::string>& headers)
{
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "content-range"))
            continue;
        const std::optional<fetch::ContentRange> range = fetch::parseContentRange(value);
        if (range && range->total > 0)
            return range->total;
        // The map may hold the name in several spellings; the first match settles the answer, even
        // when its value does not parse or gives no positive total.
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<Track> selectTrack(const std::vector<Track>& tracks, const std::vector<std::string>& types,
                                 const std::string& value)
{
    const Track* best = nullptr;
    for (const Track& track : tracks) {
        if (std::find(types.begin(), types.end(), track.type) == types.end())
            continue;
        // An exact id is tested before the words "best" and "none", so a track that really bears
        // such an id is returned for it.
        if (track.id == value)
            return track;
        // Height outranks bandwidth: 1080 lines at 3 Mbit/s beat 720 at 5. Inspection sets no
        // height for audio, so there the bandwidth decides. Strict comparisons keep the earlier of
        // two equals.
        if (value == "best" &&
            (!best || track.height > best->height ||
             (track.height == best->height && track.bandwidth > best->bandwidth)))
            best = &track;
    }
    // Finding no track of the wanted types is not an error for "best", so a collection of audio
    // files alone still passes a request for the best video.
    if (value == "best")
        return best ? std::optional<Track>(*best) : std::nullopt;
    if (value == "none")
        return std::nullopt;
    throw unsupported("Requested media track is unavailable: " + value);
}

std::vector<Track> compositeTracks(const InputPlan& plan, const SelectionRequest& request)
{
    const bool allSubtitles = std::all_of(plan.tracks.begin(), plan.tracks.end(),
                                          [](const InputPlan::Track& t) { return t.type == "subtitle"; });
    const bool noSubtitles = !hasType(plan, "subtitle");
    const bool audioOnly = std::all_of(plan.tracks.begin(), plan.tracks.end(), [](const InputPlan::Track& t) {
        return t.type == "audio" || t.type == "subtitle";
    });

    std::vector<Track> tracks;
    Track composition;
    composition.id = "composition";
    // A plan of subtitles alone satisfies the audio test as well, so the subtitle case has to be
    // tested first. Any track that is neither audio nor subtitle makes the composition "muxed".
    composition.type = allSubtitles ? "subtitle" : audioOnly ? "audio" : "muxed";
    composition.selected = true;
    tracks.push_back(composition);
    if (!allSubtitles && !noSubtitles) {
        Track subtitles;
        subtitles.id = "composition-subtitles";
        subtitles.type = "subtitle";
        subtitles.selected = request.subtitles != "none";
        tracks.push_back(subtitles);
    }
    // The request is only compared with "none" here; ids in it are not matched against the plan's
    // tracks.
    if (request.video == "none" && request.audio == "none" && request.subtitles == "none")
        throw unsupported(kNoContent);
    return tracks;
}

CollectionChoice chooseCollectionTracks(std::vector<Track> listed, const std::vector<InputPlan::Track>& planTracks,
                                        const SelectionRequest& request)
{
    // selectTrack returns copies, so the choices stay valid while the list is marked and then
    // moved away below.
    const std::optional<Track> video = selectTrack(listed, {"video", "muxed"}, request.video);
    // With a muxed file chosen as video, audio "best" fetches that one file, while naming a
    // separate audio track fetches both. Audio "none" adds no second file, but the muxed one is
    // still fetched whole.
    std::optional<Track> audio;
    // A muxed file already carries the audio wanted unless another is named.
    if (!(video && video->type == "muxed" && (request.audio == "best" || request.audio == video->id)))
        audio = selectTrack(listed, {"audio"}, request.audio);
    if (!video && !audio)
        throw unsupported(kNoContent);

    CollectionChoice choice;
    for (Track& track : listed) {
        track.selected = (video && video->id == track.id) || (audio && audio->id == track.id);
        if (!track.selected)
            continue;
        // The id ties a listed track to its plan entry. A plan track that could not be inspected
        // is not in the list, so it is never fetched once this choice is made.
        const auto plan = std::find_if(planTracks.begin(), planTracks.end(),
                                       [&](const InputPlan::Track& t) { return t.id == track.id; });
        if (plan != planTracks.end())
            choice.planTracks.push_back(*plan);
    }
    choice.tracks = std::move(listed);
    return choice;
}

MediaSegment collectionSegment(const InputPlan::Track& track, int64_t index, std::string path)
{
    MediaSegment segment;
    segment.period = 0;
    segment.track = track.id;
    segment.number = index;
    segment.path = std::move(path);
    segment.type = track.type;
    // Milliseconds become microseconds with the sign turned: an offset of 250 ms is stored as
    // -250000.
    segment.timeOffset = -track.offsetMs * 1000;
    segment.hls = false;
    return segment;
}

std::array<uint8_t, 16> collectionIv(int64_t index)
{
    std::array<uint8_t, 16> iv{};
    auto value = static_cast<uint64_t>(index);
    // The loop fills bytes 15 down to 8, lowest byte first, and leaves the first eight zero. Index
    // 258 puts 2 in byte 15 and 1 in byte 14.
    for (size_t i = iv.size(); i-- > iv.size() - 8;) {
        iv[i] = static_cast<uint8_t>(value & 0xff);
        value >>= 8;
    }
    return iv;
}

void Pipeline::runCollection()
{
    // This is a working copy: the choice below may replace its track list, while its keys stay as
    // they were.
    InputPlan plan = transport_.inputPlan();
    if (plan.tracks.empty())
        throw Failure(FailureKind::UnsupportedSource, "No captured media tracks");
    if (options_->getInt("media-start-time") != 0 || options_->getInt("media-end-time") != 0)
        throw unsupported("Time ranges require an HLS or DASH presentation");
    const SelectionRequest request = SelectionRequest::fromOptions(*options_);

    MediaRow row = rowSnapshot();
    row.protocol = "collection";
    row.live = false;
    row.tracks.clear();

    std::vector<Track> listed;
    int64_t duration = 0;
    if (inspectsCollection(plan)) {
        for (const InputPlan::Track& planTrack : plan.tracks) {
            try {
                const Resource resource = transport_.fetch(planTrack.urls.front(), 0, kInspectedBytes - 1, true);
                std::optional<InspectedFile> file =
                    inspectCapturedFile(resource.path, planTrack.type, &control_->stop);
                if (!file)
                    continue;
                // Inspection leaves the id empty; it must be the plan's, because
                // chooseCollectionTracks looks the plan track up by it.
                file->track.id = planTrack.id;
                if (file->durationMs > 0) {
                    duration = std::max(duration, file->durationMs);
                    // The fetched part is at most the inspected prefix, so the bandwidth needs the
                    // whole length from the response headers. Without that length the track is
                    // still listed, only without a bandwidth from here.
                    if (const std::optional<int64_t> total = contentRangeTotal(resource.headers))
                        file->track.bandwidth = capturedBandwidth(*total, file->durationMs);
                }
                listed.push_back(std::move(file->track));
            } catch (const std::exception& error) {
                // A failed inspection only drops this track from the list. If none is left, the
                // composite path below keeps the whole plan.
                log::debug("media: cannot inspect collection track {}: {}", planTrack.id, describeError(error));
            }
        }
    }

    if (listed.empty()) {
        // Every plan track is fetched; finalisation leaves out the kinds of
        // stream the options exclude.
        row.tracks = compositeTracks(plan, request);
    } else {
        CollectionChoice choice = chooseCollectionTracks(std::move(listed), plan.tracks, request);
        plan.tracks = std::move(choice.planTracks);
        row.tracks = std::move(choice.tracks);
        row.duration = duration;
    }
    store_.saveTracks(row.tracks);

    // The pause comes after the tracks are saved, so there is a list to choose from, and before
    // whole files are fetched.
    if (options_->getBool("media-pause-after-probe")) {
        row.state = "awaiting-selection";
        awaitingSelection_ = true;
        saveRow(row);
        return;
    }
    row.state = "downloading";
    saveRow(row);

    const bool keys = !plan.keys.empty();
    for (const InputPlan::Track& planTrack : plan.tracks) {
        for (size_t n = 0; n < planTrack.urls.size(); ++n) {
            // The stop is tested before each file, so a request made during a fetch is acted on
            // here only when the next file is due.
            if (control_->stop.load()) {
                journal_.flush(true);
                return;  // nothing is finalised; the worker reports the pause
            }
            const Resource resource = transport_.fetch(planTrack.urls[n], 0, -1, true);
            std::string path = resource.path;
            // The index restarts at 0 for each track, and the IV and the segment number both come
            // from it, so the order of a track's URLs matters for decryption too.
            if (keys)
                path = transport_.decrypt(path, "", collectionIv(static_cast<int64_t>(n)), true, "");
            MediaSegment segment = collectionSegment(planTrack, static_cast<int64_t>(n), std::move(path));
            commitSegment(segment);
            journal_.publishProgress(false);
            journal_.flush(false);
        }
    }
    finalize();
}

}  // namespace tulvo::media
