// The client's state machine: a presentation (one HLS master or media
// playlist, or one MPD) with its groups, the period being set up or played,
// and per selected group its place in the segment list. Live sources are
// reloaded on their own schedule inside process(); everything the client
// reads comes through the ClientIo table and is bounded before parsing.
#include "media/client/media_client.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "core/log.h"
#include "engine/read_bounded.h"
#include "media/client/dash_manifest.h"
#include "media/client/manifest_kind.h"

namespace tulvo::media::client {

namespace {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using std::chrono::milliseconds;

// Times inside the client are held in microseconds. This is both the factor that turns whole
// seconds into them and the timescale reported for HLS entries.
constexpr int64_t kSecondUs = 1'000'000;
// Reloads never come closer than this, whatever the source announces.
constexpr int64_t kMinReloadUs = kSecondUs;
// A live source unchanged for this many reload periods has stopped.
constexpr int64_t kStalePeriods = 3;
// Segments a live start stays behind the newest one (RFC 8216 6.3.3).
constexpr int64_t kLiveEdgeDistance = 3;

constexpr int32_t code(ClientCode c) { return static_cast<int32_t>(c); }

// Wall-clock time, needed because availabilityStartTime is a calendar instant. Reload schedules
// and staleness use the steady Clock instead, so setting the system clock does not disturb them.
int64_t nowUtcUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The floor applies to each schedule built here: half of a 1 s target would be 500 ms, which
// becomes 1 s.
TimePoint after(TimePoint from, int64_t us)
{
    return from + std::chrono::microseconds(std::max(us, kMinReloadUs));
}

// A segment (or initialisation segment) as the client hands it out. last is
// -1 for "to the end"; the public interface writes that as 0.
struct Entry {
    // The media sequence number for HLS, the segment number for DASH.
    int64_t number = 0;
    int64_t time = 0;  // from the period start, in timescale units
    int64_t timescale = kSecondUs;
    int64_t durationMs = 0;
    std::string url;
    int64_t first = 0;
    int64_t last = -1;
    // When false the init fields below mean nothing, and the media segment is expected to carry
    // its own initialisation.
    bool hasInit = false;
    std::string initUrl;
    int64_t initFirst = 0;
    int64_t initLast = -1;
    // Filled only by hlsEntry(). A protected DASH entry has its crypto type set but leaves this
    // empty.
    std::string keyUri;
    Iv iv{};
    CryptoType crypto = CryptoType::None;
    int32_t discontinuity = 0;
};

// The conversion is one way: an open range of 0 to -1 leaves as 0 to 0, while 0 to 499 keeps its
// 499.
int64_t publicLast(int64_t last) { return last < 0 ? 0 : last; }

// Identity of an initialisation segment. The byte range belongs to it because several of them can
// sit in one file at different offsets. A whole file a.mp4 gives its URL, a newline and "0--1"; an
// entry without an initialisation gives the empty string.
std::string initKey(const Entry& entry)
{
    return entry.hasInit ? entry.initUrl + "\n" + std::to_string(entry.initFirst) + "-" + std::to_string(entry.initLast)
                         : std::string();
}

// Where a group starts when it is set up, as asked before the set-up.
struct StartRequest {
    // prepareHls() looks at afterSequence before timeUs, so whoever sets one for an HLS group
    // resets the other.
    std::optional<int64_t> timeUs;          // from the period start (seek, start at)
    std::optional<int64_t> afterSequence;   // HLS: continue after this number
    // Read by prepareDash() alone, to decide whether a start that was moved forward is reported.
    bool resume = false;                    // a resumed recording: a lost start is a gap
};

// The first half is filled when the presentation is opened or a period is built, the second when
// the group is set up. buildDashGroups() replaces the whole vector, so pointers to a group, its
// selection and its start request do not outlive a period change.
struct Group {
    // What the presentation says.
    std::vector<QualityInfo> qualities;
    std::string language;
    // -1 stands for an adaptation set without an id, and for HLS groups.
    int64_t asId = -1;
    size_t adaptationSet = 0;  // DASH: index in the period
    // The set's own descriptors followed by those of its representations. A non-empty list makes
    // dashEntry() mark the group's segments as sample encrypted.
    std::vector<DashDescriptor> protection;
    bool selected = false;
    // Index into qualities, and for DASH also into the set's representations, so both lists must
    // keep the same order.
    int32_t quality = 0;

    // Playback, from the set-up on.
    bool playing = false;
    bool done = false;
    bool pendingInit = false;  // the initialisation is the head of the queue
    // There is no separate initialisation, so the first media segment itself takes that place.
    // Discarding it then also moves the group on by one segment.
    bool initIsMedia = false;
    Entry init;
    // Holds an initKey(). It is compared with the next segment's key, so the same initialisation
    // is not handed out twice in a row.
    std::string handedInit;  // the initialisation the owner has
    StartRequest start;

    // HLS: the chosen quality's playlist and the next sequence number.
    std::string playlistUrl;
    // The body as received, kept so that a reload with identical text is recognised without
    // comparing segments.
    std::string playlistText;
    std::optional<HlsMediaPlaylist> playlist;
    int64_t timeBase = 0;  // keeps segment times on one line across reloads
    // Negative means not placed yet, which makes prepareHls() work out a start. Once set, it
    // survives a wait for a segment that is not listed yet.
    int64_t nextSequence = -1;

    // DASH: the representation's segments and the next one, by time when a
    // timeline gives times, else by number.
    std::optional<DashSegmentList> segments;
    // A live template's list begins near the live edge, this far into the
    // period (in the representation's timescale and in microseconds), so
    // that years of segments since the availability start are never listed.
    int64_t shiftUnits = 0;
    int64_t shiftUs = 0;
    // Both markers are kept up to date, and dashNextIndex() picks the one that suits the way the
    // representation is addressed.
    int64_t nextNumber = -1;
    std::optional<int64_t> nextTime;

    // Live reloads (HLS per group; DASH uses the presentation's).
    TimePoint nextReload{};
    TimePoint lastChange{};
    // Counts bodies received, including unchanged and ignored ones, but not failed transfers.
    // retryAfterReload is compared with it.
    int64_t reloads = 0;
    int64_t retryAfterReload = -1;  // a failed segment waits for the reload after this one
};

// process() moves forward through SelectGroups, Loading and Playing. A period switch or
// restartDynamicAt() goes back to SelectGroups; Closed is left only by a successful open().
enum class Stage { Closed, SelectGroups, Loading, Playing };

struct Fetched {
    // Passed to the parsers along with the body, so references are resolved against the address
    // that really answered.
    std::string url;  // after redirects
    std::string body;
};

}  // namespace

struct MediaClient::Impl {
    // Borrowed, not owned. It must outlive the client, since the destructor may still call del
    // through it.
    ClientIo* io;
    ClientOptions options;

    Stage stage = Stage::Closed;
    ManifestKind kind = ManifestKind::Unknown;
    // MPD reloads ask for this address again rather than for the one a redirect led to.
    std::string manifestUrl;  // as asked
    // For HLS this means a playlist without an end marker, for DASH what the latest accepted MPD
    // says. It can drop to false during playback, after which nothing is reloaded and the end can
    // be reached.
    bool dynamic = false;
    std::vector<Group> groups;
    // Acted on by process() only while Playing; a request made during set-up stays pending until
    // then.
    bool switchRequested = false;
    // Keeps repeated process() calls at the end from announcing DestroyPlayback again.
    bool endSignalled = false;

    // HLS
    std::optional<HlsMasterPlaylist> master;

    // DASH
    std::optional<DashManifest> mpd;
    std::string mpdText;
    // Index into mpd->periods, and always 0 for HLS. A reload may move it, because periods can be
    // dropped or added.
    size_t period = 0;
    // Set-up after a period switch: live groups go on from the new period's
    // start (what the window still holds), not from its live edge.
    bool periodContinues = false;
    TimePoint mpdNextReload{};
    TimePoint mpdLastChange{};
    // The DASH counterpart of Group::reloads. An unchanged MPD counts too, so a failed segment
    // gets its retry even when the manifest stays the same.
    int64_t mpdReloads = 0;

    // Why the last call failed, when the client itself refused something
    // (the owner reports this instead of the code's generic text).
    std::string failure;

    // ---- I/O ----

    IoSession session = nullptr;

    ~Impl() { closeSession(); }

    // Clears the handle as well, so a second call does nothing and fetch() knows it has to create
    // a new session.
    void closeSession()
    {
        if (session && io->del)
            io->del(io, session);
        session = nullptr;
    }

    // An owner without a handler counts as having agreed. The result matters to process() for
    // SelectGroups and CreatePlayback, where a negative value is passed up; the other callers
    // ignore it.
    int32_t event(ClientEvent e, int32_t group, int32_t error = 0)
    {
        if (!io->onDashEvent)
            return 0;
        return io->onDashEvent(io, static_cast<int32_t>(e), group, error);
    }

    // Fetches a resource through the table and reads its body, at most
    // 16 MiB. Manifests and playlists are announced to the owner.
    int32_t fetch(const std::string& url, int32_t group, int64_t first, int64_t last, bool manifest,
                  Fetched& out)
    {
        // These four entries are required. The others the fetch uses are optional, except setRange
        // as soon as a range is asked for.
        if (!io->create || !io->del || !io->init || !io->getCacheName)
            return code(ClientCode::IoError);
        // One session serves every fetch, pointed at each new URL.
        if (session && io->setupFromUrl) {
            // A failure leaves the session in place, and the next fetch tries to point the same
            // one at its URL.
            if (const int32_t r = io->setupFromUrl(io, session, url.c_str(), group); r < 0)
                return r;
        } else {
            // Without a way to redirect a session, each fetch gets a new one. The old one is
            // closed first, because the handle is about to be overwritten.
            closeSession();
            session = io->create(io, true, url.c_str(), group);
            if (!session)
                return code(ClientCode::OutOfMemory);
        }
        // A negative last asks for the whole resource. Ranges come from listDash(), which reads
        // only the segment index out of a media file.
        if (last >= 0) {
            if (!io->setRange)
                return code(ClientCode::IoError);
            if (const int32_t r = io->setRange(io, session, first, last, true); r < 0)
                return r;
        }
        if (int32_t r = io->init(io, session); r < 0)
            return r;
        // A table without run is expected to have brought the body by the time init returns.
        if (io->run)
            if (int32_t r = io->run(io, session); r < 0)
                return r;
        const char* cache = io->getCacheName(io, session);
        if (!cache)
            return code(ClientCode::IoError);
        // A null or empty answer means no redirect is known, so the requested URL is the base for
        // relative references.
        const char* answered = io->getUrl ? io->getUrl(io, session) : nullptr;
        out.url = answered && *answered ? answered : url;
        switch (readBounded(cache, static_cast<int64_t>(kMaxManifestBytes), out.body)) {
        case ReadResult::Ok:
            break;
        case ReadResult::TooLarge:
            // Going through refuse() fills failure. The reload functions rely on that to tell a
            // refused body from a broken transfer, which they would retry.
            return refuse(url, FormatError("Media manifest is larger than 16 MiB"));
        case ReadResult::Unreadable:
            return code(ClientCode::IoError);
        }
        // Announced under the requested URL, and only after the body was read within its limit. A
        // segment index is fetched with manifest false and is not announced.
        if (manifest && io->manifestUpdated)
            io->manifestUpdated(io, url.c_str(), cache, group);
        return 0;
    }

    // Logs a refusal and keeps its text as the reason of the failure.
    int32_t refuse(std::string_view url, const FormatError& error)
    {
        log::warn("media: {}: {}", url, error.what());
        // open(), process() and groupGetNextSegmentLocation() clear this before they start, so
        // after one of them it describes that call and no earlier one.
        failure = error.what();
        return code(error.code);
    }

    // ---- presentation ----

    bool hls() const { return kind == ManifestKind::Hls; }

    // A plain media playlist becomes one group with one quality. A master playlist becomes one
    // group with all variants as its qualities, followed by one group per rendition that has its
    // own playlist. A parse error leaves through open(), which drops the groups built so far.
    int32_t openHls(const Fetched& fetched)
    {
        if (!isHlsMasterPlaylist(fetched.body)) {
            Group group;
            QualityInfo info;
            info.mimeType = "video/mp2t";
            info.playlistUrl = fetched.url;
            group.qualities.push_back(info);
            // Matches the quality's URL exactly, so prepareHls() uses the list taken here instead
            // of loading it a second time.
            group.playlistUrl = fetched.url;
            groups.push_back(std::move(group));
            // The first load is strict: a body that does not parse is refused, so past this point
            // groups[0].playlist holds a value.
            if (const int32_t r = takePlaylist(groups[0], fetched.body, fetched.url, Clock::now(), true); r < 0)
                return r;
            dynamic = !groups[0].playlist->endList;
            return 0;
        }
        master = parseHlsMaster(fetched.body, fetched.url);
        // Group 0 has to have a quality, since the default quality is looked up and loaded below.
        if (master->variants.empty())
            throw FormatError("HLS master playlist names no variant");
        Group variants;
        for (const HlsVariant& variant : master->variants) {
            QualityInfo info;
            info.bandwidth = variant.bandwidth;
            // The variant's position serves as its id: "0" for the first, "1" for the second.
            info.id = std::to_string(variants.qualities.size());
            info.mimeType = "video/mp2t";
            info.codecs = variant.codecs;
            info.width = variant.width;
            info.height = variant.height;
            if (variant.frameRate > 0) {
                // Kept as thousandths and rounded: 29.97 becomes 29970 over 1000. A variant
                // without a frame rate leaves the fields at their defaults.
                info.frameRateNumerator = static_cast<int64_t>(variant.frameRate * 1000 + 0.5);
                info.frameRateDenominator = 1000;
            }
            info.playlistUrl = variant.uri;
            variants.qualities.push_back(std::move(info));
        }
        groups.push_back(std::move(variants));
        for (const HlsRendition& rendition : master->renditions) {
            // A rendition without a URI is carried inside the variant's own segments, so there is
            // nothing separate to load or select.
            if (rendition.uri.empty())
                continue;
            Group group;
            group.language = rendition.language;
            QualityInfo info;
            info.id = rendition.name;
            info.playlistUrl = rendition.uri;
            info.channels = rendition.channels;
            if (rendition.type == HlsRendition::Type::Audio) {
                info.mimeType = "audio/mp2t";
                // A rendition does not state its codecs, so they are taken from the variants that
                // refer to its group.
                info.codecs = renditionCodecs(rendition.groupId, StreamType::Audio);
            } else {
                info.mimeType = "text/vtt";
            }
            group.qualities.push_back(std::move(info));
            groups.push_back(std::move(group));
        }
        // Whether the presentation is live is told by its media playlists:
        // the default variant's answers for all.
        Group& probe = groups[0];
        // The reference to groups[0] is taken after the last push_back, because a growing vector
        // would move the group. The quality chosen here is also what prepareHls() finds loaded,
        // unless the owner selects another one.
        probe.quality = defaultQuality(probe);
        if (const int32_t r = loadPlaylist(0, probe.qualities[static_cast<size_t>(probe.quality)].playlistUrl); r < 0)
            return r;
        dynamic = !probe.playlist->endList;
        return 0;
    }

    // The codecs of the referring variants' CODECS that are of this type,
    // without repeats.
    std::string renditionCodecs(const std::string& groupId, StreamType type) const
    {
        // For audio, "avc1.4d401f, mp4a.40.2" is cut at the comma and trimmed, and each part is
        // classed by the name before its first dot. The whole "mp4a.40.2" is kept, profile
        // included, if codecStreamType() classes "mp4a" as audio. Order of first appearance is
        // preserved.
        std::vector<std::string> items;
        for (const HlsVariant& variant : master->variants) {
            if (variant.audioGroup != groupId)
                continue;
            size_t begin = 0;
            // The bound includes the size itself, so an empty string or a trailing comma gives one
            // last empty item, which is dropped below. begin then moves past the size and the loop
            // ends.
            while (begin <= variant.codecs.size()) {
                size_t end = variant.codecs.find(',', begin);
                if (end == std::string::npos)
                    end = variant.codecs.size();
                std::string item = variant.codecs.substr(begin, end - begin);
                // An item of blanks only finds no position; erasing up to npos empties it, and the
                // second trim then works on an empty string without harm.
                item.erase(0, item.find_first_not_of(" \t"));
                item.erase(item.find_last_not_of(" \t") + 1);
                const std::string name = item.substr(0, item.find('.'));
                if (!item.empty() && codecStreamType(name) == type &&
                    std::find(items.begin(), items.end(), item) == items.end())
                    items.push_back(item);
                begin = end + 1;
            }
        }
        std::string text;
        for (const auto& item : items)
            text += (text.empty() ? "" : ",") + item;
        return text;
    }

    // Starts from the first quality and replaces it only by a strictly better one, so equal
    // bandwidths keep the earlier entry. With 800k, 300k and 300k, LowestBandwidth yields index 1.
    // An empty group yields 0, which must not be used as an index.
    int32_t defaultQuality(const Group& group) const
    {
        if (group.qualities.empty())
            return 0;
        size_t chosen = 0;
        for (size_t i = 1; i < group.qualities.size(); ++i) {
            const int64_t b = group.qualities[i].bandwidth;
            const int64_t c = group.qualities[chosen].bandwidth;
            // A height of exactly 720 still passes as not HD.
            const bool hd = group.qualities[i].height > 720;
            switch (options.initialSelection) {
            case InitialSelection::LowestBandwidth:
                if (b < c)
                    chosen = i;
                break;
            case InitialSelection::LowestBandwidthNoHd:
                if (!hd && b < c)
                    chosen = i;
                break;
            case InitialSelection::HighestBandwidthNoHd:
                if (!hd && b > c)
                    chosen = i;
                break;
            case InitialSelection::HighestBandwidth:
                if (b > c)
                    chosen = i;
                break;
            }
        }
        return static_cast<int32_t>(chosen);
    }

    // Loads a playlist afresh, for a first set-up or a changed quality. The result is taken
    // strictly, unlike in reloadPlaylist(), since there is no earlier list to fall back on.
    int32_t loadPlaylist(size_t index, const std::string& url)
    {
        Group& group = groups[index];
        Fetched fetched;
        if (const int32_t r = fetch(url, static_cast<int32_t>(index), 0, -1, true, fetched); r < 0)
            return r;
        group.playlistUrl = url;
        // The old list goes before the new one is judged, so a refused load cannot leave the group
        // with segments of another quality. The time base goes with it, as it only has meaning
        // against that list.
        group.playlist.reset();
        group.timeBase = 0;
        return takePlaylist(group, fetched.body, fetched.url, Clock::now(), true);
    }

    // A media playlist (re)loaded for a group. A live reload that does not
    // parse, lists nothing or is older than the one held is ignored: the next
    // reload tries again and the source counts as unchanged meanwhile.
    int32_t takePlaylist(Group& group, const std::string& text, const std::string& url, TimePoint now, bool first)
    {
        // Counted before the body is judged, so an ignored or unchanged reload also releases a
        // failed segment that waits for it.
        ++group.reloads;
        std::optional<HlsMediaPlaylist> parsed;
        bool usable = true;
        try {
            parsed = parseHlsMedia(text, url);
        } catch (const FormatError& error) {
            // Only a live reload may be ignored, because the list already held stays usable. A
            // first load has nothing to fall back on.
            if (first || text.size() > kMaxManifestBytes)
                return refuse(url, error);
            log::debug("media: ignoring unusable reload of {}: {}", url, error.what());
            usable = false;
        }
        // A body the transport delivered is whole, whatever its last line
        // ends with: a reload is only cut short when its fetch failed.
        if (!first && usable) {
            // An empty list counts as ending just before its media sequence: with 10 announced and
            // no segments the last number is 9.
            const auto lastOf = [](const HlsMediaPlaylist& p) {
                return p.segments.empty() ? p.mediaSequence - 1 : p.segments.back().sequence;
            };
            // A list ending at 118 when the held one ends at 120 is older, for example from a
            // lagging server, and taking it would move the window back. An empty list is accepted
            // only when it also closes the playlist.
            if ((parsed->segments.empty() && !parsed->endList) ||
                (group.playlist && lastOf(*parsed) < lastOf(*group.playlist))) {
                log::debug("media: ignoring incomplete reload of {}", url);
                usable = false;
            }
        }
        // The wait after a reload that brought nothing is half the target duration of the list
        // held: 3 s for a target of 6 s.
        const int64_t target = group.playlist ? group.playlist->targetDuration * kSecondUs : kSecondUs;
        if (!usable || (!first && text == group.playlistText)) {
            // lastChange is deliberately left alone here, so unchanged and ignored reloads add up
            // towards stale().
            group.nextReload = after(now, target / 2);
            return 0;
        }
        if (group.playlist && !first)
            group.timeBase = continuedTimeBase(group, *parsed);
        group.playlistText = text;
        group.playlist = std::move(parsed);
        // Staleness counts from when the change was seen, not from the load
        // before it: a source is only called stopped once it has been seen
        // unchanged for the whole limit, however late a segment came.
        group.lastChange = now;
        // A change earns the full target duration before the next load, twice the wait of an
        // unchanged one.
        group.nextReload = after(now, group.playlist->targetDuration * kSecondUs);
        return 0;
    }

    // Keeps a live playlist's segment times continuous: a segment both lists
    // share keeps its time; without one the new list follows the old one.
    static int64_t continuedTimeBase(const Group& group, const HlsMediaPlaylist& next)
    {
        // Suppose base 0, with segments 10, 11 and 12 at 0, 6 and 12 s. A reload starting with 11
        // at 0 s shares segment 11, so the base becomes 0 + 6 - 0 = 6 s, and segment 11 still
        // plays at 6 s.
        const HlsMediaPlaylist& old = *group.playlist;
        for (const HlsSegment& segment : next.segments) {
            const auto it = std::lower_bound(old.segments.begin(), old.segments.end(), segment.sequence,
                                             [](const HlsSegment& s, int64_t n) { return s.sequence < n; });
            if (it != old.segments.end() && it->sequence == segment.sequence)
                return group.timeBase + it->start - segment.start;
        }
        int64_t end = group.timeBase + old.totalDuration();
        // With nothing shared, the numbers in between are assumed to last one target duration
        // each. If the old list ends at 12 after 18 s and the new one starts at 15, the missing 13
        // and 14 add 2 × 6 s, so the new list starts at 30 s.
        if (!old.segments.empty() && !next.segments.empty())
            end += std::max<int64_t>(0, next.segments.front().sequence - old.segments.back().sequence - 1) *
                   old.targetDuration * kSecondUs;
        return end - (next.segments.empty() ? 0 : next.segments.front().start);
    }

    // A parse error leaves through open(). The period must be settled before buildDashGroups(),
    // which describes only that one period.
    int32_t openDash(const Fetched& fetched)
    {
        mpd = parseMpd(fetched.body, fetched.url);
        mpdText = fetched.body;
        if (mpd->periods.empty())
            throw FormatError("DASH manifest has no period");
        dynamic = mpd->dynamic;
        const TimePoint now = Clock::now();
        mpdLastChange = now;
        mpdNextReload = after(now, dashUpdatePeriod());
        period = 0;
        if (dynamic) {
            // A live presentation starts in the period holding the live edge.
            const int64_t edge = nowUtcUs() - mpd->availabilityStartTime.value_or(0);
            // The last period that has begun wins: with starts at 0, 600 and 1200 s and an edge of
            // 900 s this picks index 1. If none has begun, index 0 remains.
            for (size_t i = 0; i < mpd->periods.size(); ++i)
                if (mpd->periods[i].start <= edge)
                    period = i;
        }
        buildDashGroups();
        return 0;
    }

    // How often a live MPD is reloaded: its minimumUpdatePeriod, or without
    // one the longest segment, never below a second.
    int64_t dashUpdatePeriod() const
    {
        if (mpd->minimumUpdatePeriod)
            return std::max(*mpd->minimumUpdatePeriod, kMinReloadUs);
        // Without an announced period the interval is a flat 2 s. nextDash() hands the same value
        // to stale(), so such a source counts as stopped after 3 × 2 = 6 s without a change.
        return 2 * kSecondUs;
    }

    // Starts from nothing: selections, start requests and playing positions of the previous groups
    // are gone. Callers therefore set their start requests after this call, and the SelectGroups
    // event must follow so that the owner can choose again.
    void buildDashGroups()
    {
        groups.clear();
        const DashPeriod& p = mpd->periods[period];
        for (size_t a = 0; a < p.adaptationSets.size(); ++a) {
            const DashAdaptationSet& set = p.adaptationSets[a];
            Group group;
            // representation() finds its way back into the MPD through this index and the quality,
            // so no pointers into the manifest are kept that a reload would break.
            group.adaptationSet = a;
            group.language = set.lang;
            group.asId = set.id.value_or(-1);
            group.protection = set.contentProtection;
            for (const DashRepresentation& rep : set.representations) {
                QualityInfo info;
                info.bandwidth = rep.bandwidth;
                info.id = rep.id;
                info.mimeType = rep.mimeType;
                info.codecs = rep.codecs;
                info.width = rep.width;
                info.height = rep.height;
                info.frameRateNumerator = rep.frameRateNumerator;
                info.frameRateDenominator = rep.frameRateDenominator;
                info.sampleRate = rep.audioSamplingRate;
                info.channels = rep.channels;
                group.qualities.push_back(std::move(info));
                // One protected representation is enough to mark the whole group, whichever
                // quality is chosen later.
                for (const auto& descriptor : rep.contentProtection)
                    group.protection.push_back(descriptor);
            }
            groups.push_back(std::move(group));
        }
        for (Group& group : groups)
            group.quality = defaultQuality(group);
        markUnsupported();
    }

    // Only sets a flag on each quality; none is removed, so indexes stay aligned with the
    // representations. Without the callback nothing is disabled.
    void markUnsupported()
    {
        if (!io->dashCodecSupported)
            return;
        for (Group& group : groups)
            for (QualityInfo& info : group.qualities) {
                // Negative dimensions and rates are raised to 0 first, since the cast to unsigned
                // would turn them into huge values.
                const bool supported = io->dashCodecSupported(
                    io, info.codecs.c_str(), static_cast<uint32_t>(std::max(info.width, 0)),
                    static_cast<uint32_t>(std::max(info.height, 0)), false,
                    static_cast<uint32_t>(info.frameRateNumerator), static_cast<uint32_t>(info.frameRateDenominator),
                    static_cast<uint32_t>(std::max(info.sampleRate, 0)));
                info.disabled = !supported;
            }
    }

    // Indexes without checks: it needs an MPD, a current period that still has the group's
    // adaptation set, and a valid quality.
    const DashRepresentation& representation(const Group& group) const
    {
        return mpd->periods[period].adaptationSets[group.adaptationSet].representations[static_cast<size_t>(
            group.quality)];
    }

    // ---- set-up ----

    // Loads what each selected group needs and places it at its start. 0
    // when every group is placed, -51 while a live group waits for its first
    // segment, another negative code on failure.
    int32_t prepareGroups()
    {
        bool waiting = false;
        for (size_t i = 0; i < groups.size(); ++i) {
            Group& group = groups[i];
            // Groups placed by an earlier call are left alone, so repeating the call after -51
            // works only on those still waiting.
            if (!group.selected || group.playing)
                continue;
            const int32_t r = hls() ? prepareHls(i) : prepareDash(i);
            if (r == code(ClientCode::NotReady)) {
                // Goes on to the other groups, so one that waits does not delay the loading of the
                // rest.
                waiting = true;
                continue;
            }
            if (r < 0)
                return r;
        }
        return waiting ? code(ClientCode::NotReady) : 0;
    }

    // Makes sure the chosen quality's list is held, works out the first sequence number, finds
    // that segment and queues it. A start number takes precedence over a start time; with neither,
    // a live list starts near its edge and a closed one at its first segment.
    int32_t prepareHls(size_t index)
    {
        Group& group = groups[index];
        const std::string& url = group.qualities[static_cast<size_t>(group.quality)].playlistUrl;
        if (!group.playlist || group.playlistUrl != url) {
            if (const int32_t r = loadPlaylist(index, url); r < 0)
                return r;
        } else if (dynamic && Clock::now() >= group.nextReload) {
            // refresh() serves only groups that already play, so a group waiting for its first
            // segment has to be reloaded here.
            if (const int32_t r = reloadPlaylist(index); r < 0)
                return r;
        }
        const HlsMediaPlaylist& playlist = *group.playlist;
        // Done once. When the chosen number is not listed yet, later calls skip this and keep
        // waiting for that same number.
        if (group.nextSequence < 0) {
            if (group.start.afterSequence) {
                group.nextSequence = *group.start.afterSequence + 1;
            } else if (playlist.segments.empty()) {
                // An open playlist may still list its first segment, so the wait lasts until the
                // source has gone unchanged for the staleness limit.
                if (!playlist.endList && !stale(group.lastChange, playlist.targetDuration * kSecondUs))
                    return code(ClientCode::NotReady);
                // Nothing will come: the group plays its end, so a live source
                // that never listed a segment ends as one that stopped updating.
                group.playing = true;
                group.pendingInit = false;
                return 0;
            } else if (group.start.timeUs) {
                // Subtracting the base turns a time on the continuous line into one inside the
                // current list.
                group.nextSequence = hlsSegmentAt(playlist, *group.start.timeUs - group.timeBase).sequence;
            } else if (!playlist.endList) {
                const int64_t total = playlist.totalDuration();
                // For 60 s of segments and a target of 6 s the edge is 60 - 18 = 42 s. With 6 s
                // segments and no time shift, playback starts with the third from the end. Short
                // lists are held at 0.
                const int64_t edge = std::max<int64_t>(0, total - kLiveEdgeDistance * playlist.targetDuration * kSecondUs);
                const int64_t shift = std::clamp(options.initialTimeShiftPercent, 0, 100);
                // The percentage moves the start from the edge towards the oldest segment: 50
                // percent of a 42 s edge gives 21 s, which falls in the segment starting at 18 s.
                group.nextSequence = hlsSegmentAt(playlist, edge * (100 - shift) / 100).sequence;
            } else {
                group.nextSequence = playlist.segments.front().sequence;
            }
        }
        const HlsSegment* head = hlsFind(playlist, group.nextSequence);
        if (!head) {
            if (!playlist.segments.empty() && group.nextSequence < playlist.segments.front().sequence) {
                // The wanted number has already left the window. Wanting 42 when the oldest is 45
                // reports 3 lost segments and goes on with 45.
                reportLost(index, playlist.segments.front().sequence - group.nextSequence);
                group.nextSequence = playlist.segments.front().sequence;
                head = &playlist.segments.front();
            } else if (playlist.endList || stale(group.lastChange, playlist.targetDuration * kSecondUs)) {
                group.playing = true;  // nothing left: the group is at its end
                group.pendingInit = false;
                return 0;
            } else {
                // The number lies beyond the newest segment and the source is still alive. The
                // group stays unplaced, so prepareGroups() comes back to it.
                return code(ClientCode::NotReady);
            }
        }
        const Entry first = hlsEntry(group, playlist, *head);
        startPlaying(group, first);
        return 0;
    }

    // Returns the last segment starting at or before the time: with starts at 0, 6 and 12 s, 7 s
    // gives the second. A time before the list gives the first segment, one after it the last. The
    // list must not be empty; callers check that.
    static const HlsSegment& hlsSegmentAt(const HlsMediaPlaylist& playlist, int64_t us)
    {
        const HlsSegment* chosen = &playlist.segments.front();
        for (const HlsSegment& segment : playlist.segments)
            if (segment.start <= us)
                chosen = &segment;
        return *chosen;
    }

    // Binary search, so it relies on ascending sequence numbers. Null covers a number before the
    // window, after it or missing inside it; the callers tell these apart.
    static const HlsSegment* hlsFind(const HlsMediaPlaylist& playlist, int64_t sequence)
    {
        const auto it = std::lower_bound(playlist.segments.begin(), playlist.segments.end(), sequence,
                                         [](const HlsSegment& s, int64_t n) { return s.sequence < n; });
        return it != playlist.segments.end() && it->sequence == sequence ? &*it : nullptr;
    }

    static Entry hlsEntry(const Group& group, const HlsMediaPlaylist& playlist, const HlsSegment& segment)
    {
        Entry entry;
        entry.number = segment.sequence;
        // The base keeps this time steady when a reload drops old segments and the list's own
        // times start from zero again.
        entry.time = group.timeBase + segment.start;
        entry.timescale = kSecondUs;
        // Microseconds to milliseconds, with the fraction cut off.
        entry.durationMs = segment.duration / 1000;
        entry.url = segment.uri;
        entry.first = segment.first;
        entry.last = segment.last;
        entry.discontinuity = static_cast<int32_t>(segment.discontinuitySequence);
        // A negative map or key index means the segment has none; otherwise it points into the
        // playlist's shared tables.
        if (segment.map >= 0) {
            const HlsMap& map = playlist.maps[static_cast<size_t>(segment.map)];
            entry.hasInit = true;
            entry.initUrl = map.uri;
            entry.initFirst = map.first;
            entry.initLast = map.last;
        }
        if (segment.key >= 0) {
            const HlsKey& key = playlist.keys[static_cast<size_t>(segment.key)];
            // A method other than these two leaves the entry unencrypted, with no key URI.
            if (key.method == HlsKeyMethod::Aes128) {
                entry.crypto = CryptoType::Aes128;
                entry.keyUri = key.uri;
                entry.iv = playlist.segmentIv(segment);
            } else if (key.method == HlsKeyMethod::SampleAes) {
                entry.crypto = CryptoType::SampleEncryption;
                entry.keyUri = key.uri;
                entry.iv = playlist.segmentIv(segment);
            }
        }
        return entry;
    }

    // Queues the initialisation as the group's head and leaves the position on the first media
    // segment. groupDiscardSegment() takes the head off again.
    void startPlaying(Group& group, const Entry& first)
    {
        group.playing = true;
        group.pendingInit = true;
        group.initIsMedia = !first.hasInit;
        // The whole entry is copied before URL and range are replaced, so the initialisation keeps
        // the key and IV of the segment it belongs to.
        group.init = first;
        if (first.hasInit) {
            group.init.url = first.initUrl;
            group.init.first = first.initFirst;
            group.init.last = first.initLast;
        }
        // The owner fetches this initialisation through groupGetSegmentInitUrl(), so the first
        // media segment must not announce it again.
        group.handedInit = initKey(first);
    }

    // Lists the representation's segments, finds the start index and stores it as number and time.
    // A requested time comes first; after a period switch a live group continues from the oldest
    // segment available; otherwise it starts near the live edge.
    int32_t prepareDash(size_t index)
    {
        Group& group = groups[index];
        if (const int32_t r = listDash(index); r < 0)
            return r;
        const DashSegmentList& list = *group.segments;
        const DashPeriod& p = mpd->periods[period];
        // Time elapsed since this period began. It is only meaningful for a live presentation.
        const int64_t edge = dynamic ? nowUtcUs() - mpd->availabilityStartTime.value_or(0) - p.start : 0;
        // A live period may still publish something, so the group waits. In a closed one it counts
        // as playing and is at its end at once.
        if (list.size() == 0)
            return dynamic ? code(ClientCode::NotReady) : (group.playing = true, group.pendingInit = false, 0);
        int64_t index0 = 0;
        // A live list may begin shiftUs into the period, so the edge is moved onto the list's own
        // time before the two are compared.
        const auto [oldest, newest] = dashWindow(list, edge - group.shiftUs);
        if (group.start.timeUs) {
            const int64_t wanted = *group.start.timeUs - group.shiftUs;
            // A time before the listed part becomes -1, because dashIndexAt() would answer 0 and
            // hide that the position is gone.
            index0 = wanted < 0 ? -1 : dashIndexAt(list, wanted);
            // If index 2 was wanted and 5 is the oldest still available, 3 segments are reported
            // lost, but only for a resumed start. Any other start moves forward silently.
            if (dynamic && index0 < oldest) {
                if (group.start.resume)
                    reportLost(index, oldest - index0);
                index0 = oldest;
            }
        } else if (dynamic && periodContinues) {
            index0 = oldest;
        } else if (dynamic) {
            // Nothing has been published yet, so there is no newest segment to measure from.
            if (newest < oldest)
                return code(ClientCode::NotReady);
            const DashSegment last = list.at(newest);
            const int64_t newestStart = list.startMicros(last);
            const int64_t duration = last.duration * kSecondUs / list.timescale();
            const int64_t oldestStart = list.startMicros(list.at(oldest));
            // Two durations before the newest start makes the chosen segment the third from the
            // end. With the newest at 100 s and 4 s segments this is 92 s, but never earlier than
            // the oldest available.
            const int64_t live = std::max(oldestStart, newestStart - (kLiveEdgeDistance - 1) * duration);
            const int64_t shift = std::clamp(options.initialTimeShiftPercent, 0, 100);
            // The time shift is a share of the way from there back to the oldest. With the oldest
            // at 40 s and live at 92 s, 50 percent gives 66 s, which falls in the segment starting
            // at 64 s.
            index0 = std::max(oldest, dashIndexAt(list, oldestStart + (live - oldestStart) * (100 - shift) / 100));
        }
        // The oldest index can equal the size when the whole list has left the window, so it has
        // to be checked before it is used.
        if (index0 >= list.size()) {
            if (dynamic)
                return code(ClientCode::NotReady);
            group.playing = true;
            group.pendingInit = false;
            return 0;
        }
        const DashSegment segment = list.at(index0);
        // Positions are stored as number and time rather than as an index, because each new
        // listing may begin at a different segment.
        group.nextNumber = segment.number;
        group.nextTime = segment.time;
        Entry first = dashEntry(group, segment);
        startPlaying(group, first);
        return 0;
    }

    // The representation's current segments; a representation addressed by
    // its segment index has the index fetched once.
    int32_t listDash(size_t index)
    {
        Group& group = groups[index];
        const DashRepresentation& rep = representation(group);
        const DashPeriod& p = mpd->periods[period];
        if (rep.segments.kind == DashSegmentInfo::Kind::Base && rep.segments.indexLast >= 0) {
            // The index is fixed for the representation, so the list from the first fetch is kept,
            // also across live refreshes.
            if (group.segments)
                return 0;
            Fetched fetched;
            if (const int32_t r = fetch(rep.baseUrl, static_cast<int32_t>(index), rep.segments.indexFirst,
                                        rep.segments.indexLast, false, fetched);
                r < 0)
                return r;
            group.segments = listIndexedSegments(rep, fetched.body);
            return 0;
        }
        // The shift is worked out anew with each listing, as the live window has moved on. Times
        // relative to an older list must not be mixed with the new one.
        group.shiftUnits = group.shiftUs = 0;
        const DashSegmentInfo& info = rep.segments;
        // Here the list is bounded by the manifest itself, so it can be built whole and needs no
        // shift.
        if (!dynamic || info.timeline || p.duration) {
            group.segments = listSegments(rep, p);
            return 0;
        }
        // Segments follow the clock: list those that began before now,
        // from a little before the time-shift buffer on.
        const int64_t edge = std::max<int64_t>(0, nowUtcUs() - mpd->availabilityStartTime.value_or(0) - p.start);
        int64_t skip = 0;
        if (info.kind == DashSegmentInfo::Kind::Template && info.duration > 0) {
            // At least 1, so that a duration below one microsecond cannot cause a division by
            // zero.
            const int64_t durationUs = std::max<int64_t>(1, info.duration * kSecondUs / info.timescale);
            // With an edge of 3600 s, a buffer of 60 s and 4 s segments this is 3540 / 4 - 2 = 883
            // segments to leave out. The two extra ones keep the window's start inside the list.
            skip = std::max<int64_t>(0, (edge - mpd->timeShiftBufferDepth.value_or(0)) / durationUs - 2);
        }
        if (skip == 0) {
            group.segments = listSegments(rep, p, edge);
            return 0;
        }
        // A copy, so the manifest keeps its real start number and later listings compute from
        // unshifted values.
        DashRepresentation shifted = rep;
        group.shiftUnits = skip * info.duration;
        group.shiftUs = group.shiftUnits * kSecondUs / info.timescale;
        // Number and time offset move by the same count of segments. For 883 segments of 4 s the
        // list starts 3532 s into the period; dashEntry() adds shiftUnits back to get period time.
        shifted.segments.startNumber += skip;
        shifted.segments.presentationTimeOffset += group.shiftUnits;
        group.segments = listSegments(shifted, p, edge - group.shiftUs);
        return 0;
    }

    // First and last index a live client may take now: published (ended
    // before the edge) and still inside the time-shift buffer.
    std::pair<int64_t, int64_t> dashWindow(const DashSegmentList& list, int64_t edge) const
    {
        // A closed presentation has no window: the whole list is available, and an empty list
        // gives a last index of -1.
        if (!dynamic)
            return {0, list.size() - 1};
        int64_t oldest = 0;
        // -1 below the oldest of 0 tells the caller that no segment has been published yet.
        int64_t newest = -1;
        const int64_t depth = mpd->timeShiftBufferDepth.value_or(-1);
        for (int64_t i = list.size() - 1; i >= 0; --i) {
            const DashSegment s = list.at(i);
            // Walks back from the end. With an edge of 100 s, a buffer of 60 s and 4 s segments,
            // index 24 ending at 100 s is the newest. Index 8 ending at 36 s is the first one
            // outside, since 36 + 60 is below 100, so 9 is the oldest.
            const int64_t end = list.startMicros(s) + s.duration * kSecondUs / list.timescale();
            if (newest < 0 && end <= edge)
                newest = i;
            if (depth >= 0 && end + depth < edge) {
                oldest = i + 1;
                break;
            }
            if (list.size() - i > 4096 && newest >= 0 && depth < 0)
                break;  // without a buffer depth everything listed stays; no need to walk it all
        }
        return {oldest, newest};
    }

    static int64_t dashIndexAt(const DashSegmentList& list, int64_t us)
    {
        // Segments are in time order: the last one starting at or before us.
        int64_t low = 0;
        // Times outside the list are held at its ends: 0 before the first segment, the last index
        // after the end. An empty list also answers 0, so callers must check the size first.
        int64_t high = list.size() - 1;
        int64_t found = 0;
        while (low <= high) {
            const int64_t mid = low + (high - low) / 2;
            if (list.startMicros(list.at(mid)) <= us) {
                found = mid;
                low = mid + 1;
            } else {
                high = mid - 1;
            }
        }
        return found;
    }

    // Index of the group's next segment in its current list (may be size()).
    int64_t dashNextIndex(const Group& group) const
    {
        const DashSegmentList& list = *group.segments;
        if (list.size() == 0)
            return 0;
        // A timeline can have gaps, so the search takes the first segment at or after the expected
        // time rather than demanding an exact match.
        if (representation(group).segments.timeline && group.nextTime) {
            int64_t low = 0;
            int64_t high = list.size();
            while (low < high) {
                const int64_t mid = low + (high - low) / 2;
                if (list.at(mid).time < *group.nextTime)
                    low = mid + 1;
                else
                    high = mid;
            }
            return low;
        }
        // With a list starting at number 100, next number 103 gives index 3 and 98 gives 0. A
        // number past the end gives size(), which means not listed yet.
        return std::clamp<int64_t>(group.nextNumber - list.at(0).number, 0, list.size());
    }

    Entry dashEntry(const Group& group, const DashSegment& segment) const
    {
        const DashSegmentList& list = *group.segments;
        Entry entry;
        entry.number = segment.number;
        // Removing the list's offset gives the time since the list began, and shiftUnits adds the
        // part left out before it. For a list that was not shifted that part is 0.
        entry.time = segment.time - list.presentationTimeOffset() + group.shiftUnits;
        entry.timescale = list.timescale();
        entry.durationMs = segment.duration * 1000 / list.timescale();
        entry.url = segment.url;
        entry.first = segment.first;
        entry.last = segment.last;
        if (const auto init = initializationSegment(representation(group))) {
            entry.hasInit = true;
            entry.initUrl = init->url;
            entry.initFirst = init->first;
            entry.initLast = init->last;
        }
        // The descriptors say that the samples are encrypted; key and IV are not filled in here.
        if (!group.protection.empty())
            entry.crypto = CryptoType::SampleEncryption;
        return entry;
    }

    // ---- playing ----

    void reportLost(size_t index, int64_t count)
    {
        if (count <= 0)
            return;
        log::debug("media: group {} lost {} segments that left the live window", index, count);
        // The event's group argument carries the number of lost segments here, not a group index,
        // and is capped to fit.
        event(ClientEvent::TimeshiftOverflow, static_cast<int32_t>(std::min<int64_t>(count, INT32_MAX)));
    }

    // A reload whose transfer failed (the owner's I/O says so with these
    // codes) is cut short: like an unusable one it is tried again, and a
    // source that keeps failing has stopped updating. Anything refused fails.
    static bool cutShort(int32_t result)
    {
        // Only the code is judged here. Callers also check that failure is empty, because a body
        // refused by the client itself must not be retried.
        return result == code(ClientCode::IoError) || result == code(ClientCode::UrlError);
    }

    // The lenient counterpart of loadPlaylist(): a failed transfer or an unusable body keeps the
    // old list, its time base and the group's position.
    int32_t reloadPlaylist(size_t index)
    {
        Group& group = groups[index];
        Fetched fetched;
        const std::string url = group.qualities[static_cast<size_t>(group.quality)].playlistUrl;
        if (const int32_t r = fetch(url, static_cast<int32_t>(index), 0, -1, true, fetched); r < 0) {
            if (!cutShort(r) || !failure.empty())
                return r;
            log::debug("media: reload of {} failed: {}", url, errorToString(r));
            const int64_t target = group.playlist ? group.playlist->targetDuration * kSecondUs : kSecondUs;
            // A failed transfer neither counts as a reload nor touches lastChange, so a source
            // that keeps failing eventually becomes stale.
            group.nextReload = after(Clock::now(), target / 2);
            return 0;
        }
        return takePlaylist(group, fetched.body, fetched.url, Clock::now(), false);
    }

    // Reloads whatever is due and reports segments that left the window.
    int32_t refresh()
    {
        if (!dynamic)
            return 0;
        const TimePoint now = Clock::now();
        if (hls()) {
            for (size_t i = 0; i < groups.size(); ++i) {
                Group& group = groups[i];
                // A closed playlist cannot grow and is not loaded again; a group not playing yet
                // is looked after by prepareHls().
                if (!group.selected || !group.playing || !group.playlist || group.playlist->endList)
                    continue;
                if (now >= group.nextReload)
                    if (const int32_t r = reloadPlaylist(i); r < 0)
                        return r;
                // Taken after the reload, which may have replaced the playlist object's contents.
                const HlsMediaPlaylist& playlist = *group.playlist;
                // While the initialisation is still queued the position is left as it is, and the
                // check runs on a later refresh once the head has been discarded.
                if (!group.pendingInit && !playlist.segments.empty() &&
                    group.nextSequence < playlist.segments.front().sequence) {
                    const int64_t lost = playlist.segments.front().sequence - group.nextSequence;
                    group.nextSequence = playlist.segments.front().sequence;
                    // The segment being retried has left the window, so the wait for another
                    // reload no longer applies to the new position.
                    group.retryAfterReload = -1;
                    reportLost(i, lost);
                }
            }
            bool allEnded = true;
            for (const Group& group : groups)
                if (group.selected && group.playlist && !group.playlist->endList)
                    allEnded = false;
            // allEnded is also true when no group is selected, hence the second test: without a
            // selection nothing proves that the source has closed.
            if (allEnded && std::any_of(groups.begin(), groups.end(), [](const Group& g) { return g.selected; }))
                dynamic = false;  // the recording was closed: it ends at its last segment
            return 0;
        }
        if (now >= mpdNextReload)
            if (const int32_t r = reloadMpd(now); r < 0)
                return r;
        // The reload just done may have turned the presentation into a closed one.
        if (!dynamic)
            return 0;
        // Computed after the reload, which may have changed both the period index and the period's
        // start.
        const int64_t edge = nowUtcUs() - mpd->availabilityStartTime.value_or(0) - mpd->periods[period].start;
        for (size_t i = 0; i < groups.size(); ++i) {
            Group& group = groups[i];
            if (!group.selected || !group.playing || group.pendingInit || !group.segments)
                continue;
            // Lists again even without a new MPD, because number-addressed segments and the window
            // follow the clock.
            if (const int32_t r = listDash(i); r < 0)
                return r;
            const DashSegmentList& list = *group.segments;
            if (list.size() == 0)
                continue;
            // Held to the last listed segment, since the window's start lies one past the list
            // when everything in it has expired.
            const int64_t oldest = std::min(dashWindow(list, edge - group.shiftUs).first, list.size() - 1);
            const DashSegment first = list.at(oldest);
            const bool byTime = representation(group).segments.timeline && group.nextTime;
            const bool behind = byTime ? *group.nextTime < first.time : group.nextNumber < first.number;
            if (behind) {
                // At least one segment counts as lost, because a position compared by time can be
                // behind even when the numbers show no difference.
                const int64_t lost = std::max<int64_t>(1, first.number - group.nextNumber);
                group.nextNumber = first.number;
                group.nextTime = first.time;
                group.retryAfterReload = -1;
                reportLost(i, lost);
            }
        }
        return 0;
    }

    int32_t reloadMpd(TimePoint now)
    {
        Fetched fetched;
        if (const int32_t r = fetch(manifestUrl, -1, 0, -1, true, fetched); r < 0) {
            if (!cutShort(r) || !failure.empty())
                return r;
            log::debug("media: reload of {} failed: {}", manifestUrl, errorToString(r));
            mpdNextReload = after(now, dashUpdatePeriod());
            return 0;
        }
        // Counted once the transfer has succeeded, whatever the body holds, so groups waiting with
        // a failed segment may try again.
        ++mpdReloads;
        // Identical text skips the parse and leaves mpdLastChange alone, which lets the staleness
        // limit run.
        if (fetched.body == mpdText) {
            mpdNextReload = after(now, dashUpdatePeriod());
            return 0;
        }
        std::optional<DashManifest> next;
        try {
            next = parseMpd(fetched.body, fetched.url);
        } catch (const FormatError& error) {
            // An unusable live reload is skipped and the manifest held stays in force;
            // mpdLastChange does not move.
            if (fetched.body.size() > kMaxManifestBytes)
                return refuse(manifestUrl, error);
            log::debug("media: ignoring unusable reload of {}: {}", manifestUrl, error.what());
            mpdNextReload = after(now, dashUpdatePeriod());
            return 0;
        }
        if (next->periods.empty()) {
            mpdNextReload = after(now, dashUpdatePeriod());
            return 0;
        }
        // The groups keep their places: the same period (by id, else start)
        // and the same representation.
        const DashPeriod& current = mpd->periods[period];
        // A period matches when both id and start are equal. If none does, the old index is kept
        // but capped: index 4 with only 3 periods left becomes 2.
        size_t found = std::min(period, next->periods.size() - 1);
        for (size_t i = 0; i < next->periods.size(); ++i)
            if (next->periods[i].id == current.id && next->periods[i].start == current.start)
                found = i;
        // Collected before the manifest is replaced, since representation() reads the old one. The
        // reference to the current period must not be used after that point either.
        std::vector<std::string> repIds;
        for (const Group& group : groups)
            repIds.push_back(representation(group).id);
        mpd = std::move(next);
        mpdText = std::move(fetched.body);
        period = found;
        dynamic = mpd->dynamic;
        mpdLastChange = now;  // seen now: see takePlaylist
        mpdNextReload = after(now, dashUpdatePeriod());
        const DashPeriod& p = mpd->periods[period];
        for (size_t i = 0; i < groups.size(); ++i) {
            Group& group = groups[i];
            // The adaptation set is gone, so the group loses its list. nextDash() then answers
            // that there is nothing for now, or the end if the presentation has closed.
            if (group.adaptationSet >= p.adaptationSets.size()) {
                group.segments.reset();
                continue;
            }
            const auto& reps = p.adaptationSets[group.adaptationSet].representations;
            const auto it = std::find_if(reps.begin(), reps.end(),
                                         [&](const DashRepresentation& r) { return r.id == repIds[i]; });
            if (it == reps.end()) {
                group.segments.reset();
                continue;
            }
            // The same representation can sit at another index in the new manifest, so the quality
            // follows its id.
            group.quality = static_cast<int32_t>(it - reps.begin());
            if (group.playing && group.selected)
                if (const int32_t r = listDash(i); r < 0)
                    return r;
        }
        return 0;
    }

    // The group's next segment, or why there is none now.
    int32_t next(size_t index, Entry& entry)
    {
        Group& group = groups[index];
        if (!group.selected || !group.playing)
            return code(ClientCode::BadParam);
        // A group the owner marked done reads as ended even if more segments are listed.
        if (group.done)
            return code(ClientCode::EndOfStream);
        // The first media segment doubles as the initialisation, so it comes from the saved entry
        // until it is discarded.
        if (group.pendingInit && group.initIsMedia) {
            entry = group.init;
            entry.hasInit = false;
            return 0;
        }
        // Equal counters mean no reload has arrived since the segment failed. The first one that
        // does makes them differ and lets the same segment be handed out again.
        if (group.retryAfterReload >= 0 &&
            group.retryAfterReload == (hls() ? group.reloads : mpdReloads))
            return code(ClientCode::NotReady);
        return hls() ? nextHls(group, entry) : nextDash(group, entry);
    }

    // Three answers stand for no segment: NotReady when the position fell out of the window,
    // EndOfStream when nothing more will come, and BufferTooSmall when the group has caught up
    // with a source that is still live.
    int32_t nextHls(Group& group, Entry& entry)
    {
        if (!group.playlist)
            return code(ClientCode::BufferTooSmall);
        const HlsMediaPlaylist& playlist = *group.playlist;
        if (const HlsSegment* segment = hlsFind(playlist, group.nextSequence)) {
            entry = hlsEntry(group, playlist, *segment);
            return 0;
        }
        if (!playlist.segments.empty() && group.nextSequence < playlist.segments.front().sequence) {
            // Left the window: the next refresh reports it and moves on.
            return code(ClientCode::NotReady);
        }
        if (playlist.endList)
            return code(ClientCode::EndOfStream);
        // With a target of 6 s, a source that has not changed for 18 s is treated as finished.
        if (stale(group.lastChange, playlist.targetDuration * kSecondUs))
            return code(ClientCode::EndOfStream);
        return code(ClientCode::BufferTooSmall);
    }

    int32_t nextDash(Group& group, Entry& entry)
    {
        if (!group.segments)
            return dynamic ? code(ClientCode::BufferTooSmall) : code(ClientCode::EndOfStream);
        // Number-addressed lists grow with the clock, so the list is refreshed before it is
        // searched. The pointer difference gives back the index, which requires the group to be an
        // element of groups.
        if (dynamic && !representation(group).segments.timeline)
            listDash(static_cast<size_t>(&group - groups.data()));
        const DashSegmentList& list = *group.segments;
        const int64_t i = dashNextIndex(group);
        if (i >= list.size()) {
            // A period followed by another one has ended for good.
            if (!dynamic || period + 1 < mpd->periods.size())
                return code(ClientCode::EndOfStream);
            if (stale(mpdLastChange, dashUpdatePeriod()))
                return code(ClientCode::EndOfStream);
            return code(ClientCode::BufferTooSmall);
        }
        const DashSegment segment = list.at(i);
        if (dynamic) {
            // A segment is available only once its last moment has passed on the wall clock. The
            // sum places its end there: availability start, period start, the part left out of the
            // list, the segment's own start and its duration.
            const int64_t end = mpd->availabilityStartTime.value_or(0) + mpd->periods[period].start + group.shiftUs +
                                list.startMicros(segment) + segment.duration * kSecondUs / list.timescale();
            if (end > nowUtcUs())
                return code(ClientCode::NotReady);
        }
        entry = dashEntry(group, segment);
        return 0;
    }

    // The period is raised to at least 1 s, so no source is called stopped in under 3 s.
    static bool stale(TimePoint lastChange, int64_t periodUs)
    {
        return Clock::now() - lastChange >=
               std::chrono::microseconds(kStalePeriods * std::max(periodUs, kMinReloadUs));
    }

    // Moves the position past the current segment without looking for the next one, which may not
    // be published yet. next() searches for it when asked.
    void advance(Group& group)
    {
        group.retryAfterReload = -1;
        if (hls()) {
            ++group.nextSequence;
            return;
        }
        if (!group.segments)
            return;
        const DashSegmentList& list = *group.segments;
        const int64_t i = dashNextIndex(group);
        if (i < list.size()) {
            const DashSegment segment = list.at(i);
            group.nextNumber = segment.number + 1;
            // In a timeline with a gap this time may match no segment; dashNextIndex() then finds
            // the first one after it.
            group.nextTime = segment.time + segment.duration;
        } else {
            ++group.nextNumber;
        }
    }

    // Every selected group has handed out its last segment (or was marked
    // done) in a presentation that no longer grows.
    bool atEnd()
    {
        if (dynamic || period + 1 < periodCount())
            return false;
        for (size_t i = 0; i < groups.size(); ++i) {
            if (!groups[i].selected || groups[i].done)
                continue;
            // Asks next() and throws the entry away, since next() does not move the position. Any
            // answer other than EndOfStream, also a temporary one, means the presentation goes on.
            Entry entry;
            if (next(i, entry) != code(ClientCode::EndOfStream))
                return false;
        }
        return true;
    }

    // HLS has no periods and counts as having one, so tests for a following period fail for it.
    size_t periodCount() const { return mpd ? mpd->periods.size() : 1; }

    // Does one step per call and has to be called repeatedly. Set-up stages are left only on
    // success, so a call that fails or has to wait is taken up at the same stage next time.
    int32_t process()
    {
        if (stage == Stage::Closed)
            return code(ClientCode::BadParam);
        if (switchRequested && stage == Stage::Playing) {
            switchRequested = false;
            event(ClientEvent::DestroyPlayback, -1);
            // The period index moves first, as the groups are built from it. Without a following
            // period the groups stay as they are and only the selection round is repeated.
            if (mpd && period + 1 < mpd->periods.size()) {
                ++period;
                periodContinues = true;
                buildDashGroups();
            }
            stage = Stage::SelectGroups;
            return 0;
        }
        if (stage == Stage::SelectGroups) {
            // The owner's selection must stand when this returns, because Loading prepares only
            // selected groups. A refusal leaves the stage, so the event is raised again on the
            // next call.
            const int32_t r = event(ClientEvent::SelectGroups, -1);
            if (r < 0)
                return r;
            stage = Stage::Loading;
        }
        if (stage == Stage::Loading) {
            // A wait (-51) is returned like an error but keeps the stage at Loading, so the next
            // call tries again.
            const int32_t r = prepareGroups();
            if (r < 0)
                return r;
            // Set before the event, so an owner that fails to create its playback is not asked a
            // second time by the next call.
            stage = Stage::Playing;
            if (std::any_of(groups.begin(), groups.end(), [](const Group& g) { return g.selected; }))
                if (const int32_t e = event(ClientEvent::CreatePlayback, -1); e < 0)
                    return e;
            return 0;
        }
        // Must precede atEnd(), since a reload can reveal that the source has closed or moved on.
        if (const int32_t r = refresh(); r < 0)
            return r;
        if (atEnd()) {
            if (!endSignalled) {
                endSignalled = true;
                event(ClientEvent::DestroyPlayback, -1);
            }
            return code(ClientCode::EndOfStream);
        }
        return 0;
    }

    // Time until calling again can bring something new: the nearest reload or, for DASH, the
    // moment the next segment is complete. 0 means that there is no reason to wait.
    int32_t minWaitMs() const
    {
        if (stage == Stage::Closed || !dynamic)
            return 0;
        const TimePoint now = Clock::now();
        TimePoint soonest = TimePoint::max();
        if (hls()) {
            for (const Group& group : groups)
                if (group.selected && group.playlist && !group.playlist->endList)
                    soonest = std::min(soonest, group.nextReload);
        } else {
            soonest = mpdNextReload;
            const int64_t utc = nowUtcUs();
            for (const Group& group : groups) {
                if (!group.selected || !group.playing || !group.segments)
                    continue;
                const DashSegmentList& list = *group.segments;
                const int64_t i = dashNextIndex(group);
                if (i >= list.size())
                    continue;
                const DashSegment segment = list.at(i);
                const int64_t end = mpd->availabilityStartTime.value_or(0) + mpd->periods[period].start +
                                    group.shiftUs + list.startMicros(segment) +
                                    segment.duration * kSecondUs / list.timescale();
                if (end > utc)
                    soonest = std::min(soonest, now + std::chrono::microseconds(end - utc));
            }
        }
        if (soonest == TimePoint::max() || soonest <= now)
            return 0;
        // The cast cuts off the fraction, so one is added: 2.4 ms becomes 3. Waking at 2 ms would
        // come before the event.
        const auto ms = std::chrono::duration_cast<milliseconds>(soonest - now).count() + 1;
        return static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
    }

    // Null for a negative or too large index, which lets the public methods check the owner's
    // index in one place. The pointer is good until the groups are rebuilt.
    Group* group(int32_t index)
    {
        return index >= 0 && static_cast<size_t>(index) < groups.size() ? &groups[static_cast<size_t>(index)] : nullptr;
    }
    const Group* group(int32_t index) const
    {
        return index >= 0 && static_cast<size_t>(index) < groups.size() ? &groups[static_cast<size_t>(index)] : nullptr;
    }
};

// Nothing is fetched here; the table is only remembered and must stay valid for the client's
// lifetime.
MediaClient::MediaClient(ClientIo* io, const ClientOptions& options) : impl_(std::make_unique<Impl>())
{
    impl_->io = io;
    impl_->options = options;
}

// Defined here because unique_ptr needs the complete Impl to destroy it. Impl's own destructor
// closes the session.
MediaClient::~MediaClient() = default;

// Only algorithm 0 is accepted, in line with groupSelectQuality(), which refuses a change of
// quality while a group plays.
int32_t MediaClient::setAlgo(int32_t algorithm)
{
    return algorithm == 0 ? 0 : code(ClientCode::NotSupported);
}

// Accepted without effect.
void MediaClient::disableSpeedAdaptation(bool) {}

// Works only on a client that has not been opened yet. On failure the stage stays Closed and the
// groups are emptied, so the call may be made again.
int32_t MediaClient::open(const std::string& url)
{
    Impl& s = *impl_;
    s.failure.clear();
    if (s.stage != Stage::Closed)
        return code(ClientCode::BadParam);
    try {
        Fetched fetched;
        if (const int32_t r = s.fetch(url, -1, 0, -1, true, fetched); r < 0)
            return r;
        s.manifestUrl = url;
        s.kind = detectManifest(fetched.body);
        int32_t r = 0;
        switch (s.kind) {
        case ManifestKind::Hls:
            r = s.openHls(fetched);
            break;
        case ManifestKind::Dash:
            r = s.openDash(fetched);
            break;
        case ManifestKind::Smooth:
            break;  // recognised so that the owner can refuse it by name
        case ManifestKind::Unknown:
            return s.refuse(url, FormatError("The source is neither an HLS playlist nor a DASH manifest",
                                             ClientCode::NotSupported));
        }
        // The kinds can fail after groups were added; they are dropped so that getGroupCount()
        // does not describe a source that was not opened.
        if (r < 0) {
            s.groups.clear();
            return r;
        }
        s.stage = Stage::SelectGroups;
        return 0;
    } catch (const FormatError& error) {
        s.groups.clear();
        return s.refuse(url, error);
    }
}

// Parsers report bad input by throwing FormatError. It is turned into a code here, so no such
// exception reaches the owner.
int32_t MediaClient::process()
{
    impl_->failure.clear();
    try {
        return impl_->process();
    } catch (const FormatError& error) {
        return impl_->refuse(impl_->manifestUrl, error);
    }
}

const std::string& MediaClient::lastFailure() const { return impl_->failure; }

bool MediaClient::inPeriodSetup() const
{
    return impl_->stage == Stage::SelectGroups || impl_->stage == Stage::Loading;
}

// HLS always answers true, since it counts as a single period.
bool MediaClient::inLastPeriod(bool) const
{
    return impl_->period + 1 >= impl_->periodCount();
}

// Only leaves a mark. The switch itself happens in the next process() call made while playing.
void MediaClient::requestPeriodSwitch()
{
    impl_->switchRequested = true;
}

// True for any live source, HLS included.
bool MediaClient::isDynamicMpd() const { return impl_->dynamic; }
bool MediaClient::isM3u8() const { return impl_->kind == ManifestKind::Hls; }
bool MediaClient::isSmoothStreaming() const { return impl_->kind == ManifestKind::Smooth; }

// In seconds, with 0 for a live source. A DASH manifest without a total length falls back to the
// end of its last period.
double MediaClient::getDuration() const
{
    const Impl& s = *impl_;
    if (s.dynamic)
        return 0;
    if (s.mpd) {
        if (s.mpd->mediaPresentationDuration)
            return static_cast<double>(*s.mpd->mediaPresentationDuration) / kSecondUs;
        const DashPeriod& last = s.mpd->periods.back();
        return static_cast<double>(last.start + last.duration.value_or(0)) / kSecondUs;
    }
    // Only playlists loaded so far count, so the value can grow as further groups are set up.
    int64_t longest = 0;
    for (const Group& group : s.groups)
        if (group.playlist)
            longest = std::max(longest, group.playlist->totalDuration());
    return static_cast<double>(longest) / kSecondUs;
}

// In milliseconds, and 0 for HLS.
int64_t MediaClient::getPeriodStart() const
{
    const Impl& s = *impl_;
    return s.mpd ? s.mpd->periods[s.period].start / 1000 : 0;
}

int32_t MediaClient::getMinWaitMs() const { return impl_->minWaitMs(); }

int32_t MediaClient::getGroupCount() const { return static_cast<int32_t>(impl_->groups.size()); }

bool MediaClient::isGroupSelectable(int32_t group) const
{
    const Group* g = impl_->group(group);
    return g && !g->qualities.empty();
}

// Deselecting ends the group's playing state, so a later set-up prepares it again. An HLS group
// keeps its sequence number and goes on from there.
void MediaClient::groupSelect(int32_t group, bool select)
{
    if (Group* g = impl_->group(group)) {
        g->selected = select;
        if (!select)
            g->playing = false;
    }
}

int32_t MediaClient::groupGetNumQualities(int32_t group) const
{
    const Group* g = impl_->group(group);
    return g ? static_cast<int32_t>(g->qualities.size()) : 0;
}

int32_t MediaClient::groupGetQualityInfo(int32_t group, int32_t quality, QualityInfo& info) const
{
    const Group* g = impl_->group(group);
    if (!g || quality < 0 || static_cast<size_t>(quality) >= g->qualities.size())
        return code(ClientCode::BadParam);
    info = g->qualities[static_cast<size_t>(quality)];
    return 0;
}

std::string MediaClient::groupGetLanguage(int32_t group) const
{
    const Group* g = impl_->group(group);
    return g ? g->language : std::string();
}

int64_t MediaClient::groupGetAsId(int32_t group) const
{
    const Group* g = impl_->group(group);
    return g ? g->asId : -1;
}

// Meant to be called with rising index until it returns false. Only content protection descriptors
// are kept, so other types find nothing.
bool MediaClient::groupEnumDescriptor(int32_t group, int32_t descriptorType, int32_t index, std::string& schemeIdUri,
                                      std::string& value) const
{
    const Group* g = impl_->group(group);
    if (!g || descriptorType != kDescriptorContentProtection || index < 0 ||
        static_cast<size_t>(index) >= g->protection.size())
        return false;
    schemeIdUri = g->protection[static_cast<size_t>(index)].schemeIdUri;
    value = g->protection[static_cast<size_t>(index)].value;
    return true;
}

int32_t MediaClient::groupSelectQuality(int32_t group, int32_t quality)
{
    Group* g = impl_->group(group);
    if (!g || quality < 0 || static_cast<size_t>(quality) >= g->qualities.size())
        return code(ClientCode::BadParam);
    // Choosing the quality already in use is fine at any time; only a real change is refused
    // during playback.
    if (g->quality != quality && g->playing)
        return code(ClientCode::NotSupported);  // switching is off: qualities change at a set-up
    g->quality = quality;
    return 0;
}

// Before the set-up the time is only remembered for prepareHls() or prepareDash(). During playback
// the position moves at once, but only within the segments currently listed.
int32_t MediaClient::groupSeek(int32_t group, double seconds)
{
    Impl& s = *impl_;
    Group* g = s.group(group);
    // Written as a negation so that NaN is rejected too. The cap keeps the product with 1,000,000
    // at 10^18, within the range of int64_t.
    if (!g || !(seconds >= 0) || seconds > 1e12)
        return code(ClientCode::BadParam);
    const int64_t us = static_cast<int64_t>(seconds * kSecondUs);
    if (!g->playing) {
        g->start.timeUs = us;
        g->start.afterSequence.reset();
        return 0;
    }
    // Already playing: the next segment is the one holding the time, and
    // its initialisation is handed out again.
    if (s.hls()) {
        if (!g->playlist || g->playlist->segments.empty())
            return code(ClientCode::NotReady);
        g->nextSequence = Impl::hlsSegmentAt(*g->playlist, us - g->timeBase).sequence;
    } else {
        if (!g->segments || g->segments->size() == 0)
            return code(ClientCode::NotReady);
        // The time is first moved onto the list's own line; a time before the listed part ends up
        // at its first segment.
        const DashSegment segment =
            g->segments->at(Impl::dashIndexAt(*g->segments, std::max<int64_t>(0, us - g->shiftUs)));
        g->nextNumber = segment.number;
        g->nextTime = segment.time;
    }
    g->pendingInit = false;
    // With no key remembered, the next location that has an initialisation includes it again,
    // which a decoder restarted by the seek needs.
    g->handedInit.clear();
    g->retryAfterReload = -1;
    return 0;
}

int32_t MediaClient::groupGetPresentationTimeOffset(int32_t group, int64_t& offset, int64_t& timescale) const
{
    const Impl& s = *impl_;
    const Group* g = s.group(group);
    if (!g)
        return code(ClientCode::BadParam);
    // These defaults hold for HLS, whose entry times are already microseconds on one continuous
    // line.
    offset = 0;
    timescale = kSecondUs;
    if (s.mpd && !g->qualities.empty()) {
        const DashSegmentInfo& info = s.representation(*g).segments;
        offset = info.presentationTimeOffset;
        timescale = info.timescale;
        // Once there is a list its own values count, because the segment times are expressed in
        // them.
        if (g->segments) {
            offset = g->segments->presentationTimeOffset();
            timescale = g->segments->timescale();
        }
    }
    return 0;
}

// Succeeds with an empty URL when the group was set up with nothing to play. Otherwise it gives
// the saved initialisation, which is the first media segment if there is no separate one.
int32_t MediaClient::groupGetSegmentInitUrl(int32_t group, std::string& url, int64_t& first, int64_t& last) const
{
    const Group* g = impl_->group(group);
    if (!g || !g->selected || !g->playing)
        return code(ClientCode::BadParam);
    url.clear();
    first = last = 0;
    if (!g->pendingInit && !g->initIsMedia && g->init.url.empty())
        return 0;
    url = g->init.url;
    first = g->init.first;
    last = publicLast(g->init.last);
    return 0;
}

int32_t MediaClient::groupGetSegmentInitKeys(int32_t group, std::string& keyUri, int32_t& cryptoType, Iv& iv) const
{
    const Group* g = impl_->group(group);
    if (!g || !g->selected || !g->playing)
        return code(ClientCode::BadParam);
    // Key and IV come from the first segment the group was set up with.
    keyUri = g->init.keyUri;
    cryptoType = static_cast<int32_t>(g->init.crypto);
    iv = g->init.iv;
    return 0;
}

bool MediaClient::groupInitSegmentIsMedia(int32_t group) const
{
    const Group* g = impl_->group(group);
    return g && g->playing && g->initIsMedia && !g->init.url.empty();
}

// Does not move the position: asking again gives the same segment until groupDiscardSegment() is
// called. The initialisation fields, however, are filled only the first time.
int32_t MediaClient::groupGetNextSegmentLocation(int32_t group, int32_t, SegmentLocation& location)
{
    Impl& s = *impl_;
    s.failure.clear();
    if (!s.group(group))
        return code(ClientCode::BadParam);
    Group& g = s.groups[static_cast<size_t>(group)];
    Entry entry;
    int32_t r = 0;
    try {
        r = s.next(static_cast<size_t>(group), entry);
    } catch (const FormatError& error) {
        return s.refuse(s.manifestUrl, error);
    }
    if (r != 0)
        return r;
    location = SegmentLocation{};
    location.url = entry.url;
    location.first = entry.first;
    location.last = publicLast(entry.last);
    // Only whole-segment AES-128 passes its key URI here; for sample encryption the field stays
    // empty.
    location.keyUri = entry.crypto == CryptoType::Aes128 ? entry.keyUri : std::string();
    location.iv = entry.iv;
    location.discontinuity = entry.discontinuity;
    const std::string init = initKey(entry);
    // The initialisation is passed along only when it differs from the one the owner has, as when
    // an HLS playlist switches to another map.
    if (entry.hasInit && init != g.handedInit) {
        location.initUrl = entry.initUrl;
        location.initFirst = entry.initFirst;
        location.initLast = publicLast(entry.initLast);
        g.handedInit = init;
    }
    return 0;
}

// Looks at the next segment without consuming it or marking its initialisation as handed out. Only
// cached index 0, the head, can be asked for.
int32_t MediaClient::groupNextSegInfo(int32_t group, int32_t cachedIndex, SegmentInfo& info) const
{
    Impl& s = *impl_;
    if (!s.group(group) || cachedIndex != 0)
        return code(ClientCode::BadParam);
    Entry entry;
    int32_t r = 0;
    try {
        r = s.next(static_cast<size_t>(group), entry);
    } catch (const FormatError& error) {
        return code(error.code);
    }
    // The end is reported as nothing for now; the end itself is signalled by process() and
    // groupGetNextSegmentLocation().
    if (r != 0)
        return r == code(ClientCode::EndOfStream) ? code(ClientCode::BufferTooSmall) : r;
    info.number = entry.number;
    info.time = entry.time;
    info.timescale = entry.timescale;
    info.durationMs = entry.durationMs;
    return 0;
}

void MediaClient::setGroupDone(int32_t group, bool done)
{
    if (Group* g = impl_->group(group))
        g->done = done;
}

// Only a failure in a live presentation has an effect. It holds the segment back until the reload
// counter moves on.
void MediaClient::setGroupDownloadState(int32_t group, int32_t, int32_t error)
{
    Impl& s = *impl_;
    Group* g = s.group(group);
    if (!g || error >= 0 || !s.dynamic)
        return;
    // The segment stays next; a live source may publish it with its next
    // reload, or drop it from the window (then the refresh reports the loss).
    g->retryAfterReload = s.hls() ? g->reloads : s.mpdReloads;
}

void MediaClient::groupStoreStats(int32_t, int32_t, uint32_t, uint64_t, bool, uint64_t) {}

// Takes the head off the queue. With a separate initialisation the first call removes just that
// and the second the first media segment; without one, the first call already moves past that
// segment.
void MediaClient::groupDiscardSegment(int32_t group)
{
    Impl& s = *impl_;
    Group* g = s.group(group);
    if (!g || !g->playing)
        return;
    if (g->pendingInit) {
        g->pendingInit = false;
        if (!g->initIsMedia)
            return;
    }
    s.advance(*g);
}

// Goes back to the selection stage at a time given in milliseconds on the whole presentation's
// line. The groups are rebuilt, so the owner has to select again, and process() then sets them up.
int32_t MediaClient::restartDynamicAt(int64_t presentationMs)
{
    Impl& s = *impl_;
    if (!s.mpd || s.stage == Stage::Closed)
        return code(ClientCode::BadParam);
    const int64_t us = presentationMs * 1000;
    if (us < s.mpd->periods.front().start)
        return code(ClientCode::BadParam);
    size_t found = 0;
    // Picks the last period starting at or before the time: with periods at 0 and 60 s, 95 s gives
    // index 1 and a start 35 s into it.
    for (size_t i = 0; i < s.mpd->periods.size(); ++i)
        if (s.mpd->periods[i].start <= us)
            found = i;
    // Only in this stage can the owner have been told to create a playback that now has to go.
    if (s.stage == Stage::Playing)
        s.event(ClientEvent::DestroyPlayback, -1);
    s.period = found;
    s.buildDashGroups();
    s.periodContinues = false;
    for (Group& group : s.groups) {
        // Has to follow buildDashGroups(), which creates the groups without a start request.
        group.start.timeUs = us - s.mpd->periods[found].start;
        group.start.resume = true;
    }
    s.stage = Stage::SelectGroups;
    return 0;
}

// DASH only, with the time in milliseconds from the period's start. It must come before the group
// is set up, as the request is read only then.
int32_t MediaClient::groupStartAt(int32_t group, int64_t timeMs)
{
    Impl& s = *impl_;
    Group* g = s.group(group);
    if (!g || s.hls() || !s.mpd || g->playing || timeMs < 0)
        return code(ClientCode::BadParam);
    g->start.timeUs = timeMs * 1000;
    g->start.resume = true;
    return 0;
}

// Resumes an HLS group after a known segment, and loads the playlist if needed to check that
// nothing would be skipped.
int32_t MediaClient::groupContinueAfter(int32_t group, int64_t sequenceNumber)
{
    Impl& s = *impl_;
    if (!s.hls() || !s.group(group))
        return code(ClientCode::BadParam);
    Group& g = s.groups[static_cast<size_t>(group)];
    if (g.playing)
        return code(ClientCode::BadParam);
    const std::string& url = g.qualities[static_cast<size_t>(g.quality)].playlistUrl;
    if (!g.playlist || g.playlistUrl != url) {
        if (const int32_t r = s.loadPlaylist(static_cast<size_t>(group), url); r < 0)
            return r;
    }
    const auto& segments = g.playlist->segments;
    const auto it = std::find_if(segments.begin(), segments.end(),
                                 [&](const HlsSegment& segment) { return segment.sequence >= sequenceNumber; });
    // After 41, a list that starts at 42 is accepted, because the next segment is there. One
    // starting at 43 has lost 42, and one ending at 40 does not reach the position; both are
    // refused.
    if (it == segments.end() || it->sequence > sequenceNumber + 1)
        return code(ClientCode::BadParam);
    g.start.afterSequence = sequenceNumber;
    g.start.timeUs.reset();
    g.start.resume = true;
    // Forces prepareHls() to work out the start again from the request instead of keeping an
    // earlier position.
    g.nextSequence = -1;
    return 0;
}

}  // namespace tulvo::media::client
