// The client's stages around its presentation: open reads the manifest and
// makes the HLS or DASH presentation, process() walks each period's set-up
// (groups chosen, groups placed, playback created), the live refresh and the
// end, and the group calls share the checks every group's queue keeps (its
// initialisation first, a failed segment waiting for the next reload).
#include "media/streaming/media_client.h"

#include <algorithm>
#include <chrono>

#include "media/streaming/dash_presentation.h"
#include "media/streaming/hls_presentation.h"
#include "media/streaming/io_link.h"
#include "media/streaming/manifest_kind.h"

namespace tulvo::media::streaming {

namespace {

// Closed until an open succeeds. A period's set-up then goes through SelectGroups and Loading to
// Playing, and a period switch or a restart goes back to SelectGroups.
enum class Stage { Closed, SelectGroups, Loading, Playing };

}  // namespace

// The client's whole state. group() checks the indexes the owner passes in; next and nextSegment
// take an index that has been checked already and go straight to the presentation.
struct MediaClient::Impl {
    Impl(ClientIo* io, const ClientOptions& options) : link(io), options(options) {}

    // The presentation refers to both: declared first, they go last.
    IoLink link;
    ClientOptions options;

    Stage stage = Stage::Closed;
    // Set before the presentation is made, so isM3u8() and isSmoothStreaming() can also answer
    // after a refused open.
    ManifestKind kind = ManifestKind::Unknown;
    std::string manifestUrl;  // as asked
    // None before a presentation is open, and for Smooth Streaming, which is
    // only recognised so that the owner can refuse it by name.
    std::unique_ptr<Presentation> presentation;
    // Taken up by process() only in the Playing stage: a request made during a set-up waits until
    // that set-up is finished.
    bool switchRequested = false;
    // Keeps the DestroyPlayback event at the end to a single one, while process() goes on
    // answering EndOfStream.
    bool endSignalled = false;

    bool dynamic() const { return presentation && presentation->dynamic(); }
    size_t groupCount() const { return presentation ? presentation->groupCount() : 0; }

    // Without a presentation groupCount() is 0, so no index is known and group() gives null
    // instead of reaching through an empty pointer.
    bool known(int32_t index) const { return index >= 0 && static_cast<size_t>(index) < groupCount(); }
    Group* group(int32_t index) { return known(index) ? &presentation->group(static_cast<size_t>(index)) : nullptr; }
    const Group* group(int32_t index) const
    {
        return known(index) ? &presentation->group(static_cast<size_t>(index)) : nullptr;
    }

    bool anySelected() const
    {
        for (size_t i = 0; i < groupCount(); ++i)
            if (presentation->group(i).selected)
                return true;
        return false;
    }

    Status open(const std::string& url);
    Status openPresentation(const Fetched& fetched);
    Status process();
    Status switchPeriod();
    Status prepareGroups();
    Result<Entry> next(size_t index);
    Result<NextSegment> nextSegment(size_t index);
    bool atEnd();
    int32_t minWaitMs() const;
};

Status MediaClient::Impl::open(const std::string& url)
{
    Result<Fetched> fetched = link.fetchManifest(url, -1);
    if (!fetched)
        return fetched.status();
    manifestUrl = url;
    kind = detectManifest(fetched->body);
    try {
        // A presentation that did not open is dropped, whether it answered a failure or threw. The
        // stage is still Closed then, so the owner may call open again.
        if (Status opened = openPresentation(*fetched); !opened.ok()) {
            presentation.reset();
            return opened;
        }
    } catch (const FormatError& error) {
        presentation.reset();
        return refuse(url, error);
    }
    stage = Stage::SelectGroups;
    return {};
}

Status MediaClient::Impl::openPresentation(const Fetched& fetched)
{
    switch (kind) {
    case ManifestKind::Hls: {
        auto hls = std::make_unique<HlsPresentation>(link, options);
        const Status opened = hls->open(fetched);
        // Kept even when its open failed, since the caller drops it on a failed status.
        presentation = std::move(hls);
        return opened;
    }
    case ManifestKind::Dash: {
        auto dash = std::make_unique<DashPresentation>(link, options, manifestUrl);
        const Status opened = dash->open(fetched);
        presentation = std::move(dash);
        return opened;
    }
    case ManifestKind::Smooth:
        // Succeeds with no presentation: the group count stays 0, and the owner learns the kind
        // from isSmoothStreaming().
        return {};
    case ManifestKind::Unknown:
        break;
    }
    return refuse(manifestUrl, FormatError("The source is neither an HLS playlist nor a DASH manifest",
                                           ClientCode::NotSupported));
}

Status MediaClient::Impl::process()
{
    if (stage == Stage::Closed)
        return ClientCode::BadParam;
    // Comes before the refresh and the end test, so a requested switch does not wait for either.
    if (switchRequested && stage == Stage::Playing)
        return switchPeriod();
    if (stage == Stage::SelectGroups) {
        // A negative answer leaves the stage at SelectGroups, so the next call raises the event
        // again. Otherwise the same call runs on into Loading.
        if (const int32_t r = link.event(ClientEvent::SelectGroups, -1); r < 0)
            return Status::fromIo(r);
        stage = Stage::Loading;
    }
    if (stage == Stage::Loading) {
        // The stage stays Loading until every selected group is placed: after NotReady the next
        // call tries again here, without a second SelectGroups event.
        if (Status prepared = prepareGroups(); !prepared.ok())
            return prepared;
        // The stage moves on before the event, so CreatePlayback is raised at most once for a
        // set-up. With no group selected there is nothing to play and it is left out.
        stage = Stage::Playing;
        if (anySelected())
            if (const int32_t e = link.event(ClientEvent::CreatePlayback, -1); e < 0)
                return Status::fromIo(e);
        return {};
    }
    // The refresh runs before the end test, which asks dynamic() anew: a presentation that stops
    // being live in this refresh can end in the same step.
    if (dynamic())
        if (Status refreshed = presentation->refresh(); !refreshed.ok())
            return refreshed;
    if (atEnd()) {
        if (!endSignalled) {
            endSignalled = true;
            link.event(ClientEvent::DestroyPlayback, -1);
        }
        return ClientCode::EndOfStream;
    }
    return {};
}

// Playback of the period ends (event 4) and the next period's groups, when
// there is one, are chosen again.
Status MediaClient::Impl::switchPeriod()
{
    // One request gives one switch; left set, it would switch again as soon as the next period
    // plays.
    switchRequested = false;
    link.event(ClientEvent::DestroyPlayback, -1);
    if (presentation)
        presentation->switchPeriod();
    stage = Stage::SelectGroups;
    return {};
}

// Places every selected group that is not playing yet. NotReady while a
// live group waits for its first segment.
Status MediaClient::Impl::prepareGroups()
{
    // A waiting group does not hold up the others. If the second of three groups is NotReady, the
    // third is still prepared and NotReady is answered after the loop; the next call skips the
    // groups that are playing by then. Any other failure ends the loop at once.
    bool waiting = false;
    for (size_t i = 0; i < groupCount(); ++i) {
        const Group& g = presentation->group(i);
        if (!g.selected || g.playing)
            continue;
        const Status prepared = presentation->prepare(i);
        if (prepared.code() == ClientCode::NotReady) {
            waiting = true;
            continue;
        }
        if (!prepared.ok())
            return prepared;
    }
    return waiting ? Status(ClientCode::NotReady) : Status();
}

// The group's next segment, or why there is none now.
Result<Entry> MediaClient::Impl::next(size_t index)
{
    const Group& g = presentation->group(index);
    if (!g.selected || !g.playing)
        return ClientCode::BadParam;
    if (g.done)
        return ClientCode::EndOfStream;
    // Here the group's first media segment doubles as its initialisation. It is handed out as a
    // plain segment, with hasInit cleared so that nextSegment names no initialisation in front of
    // it. It stays next until groupDiscardSegment clears pendingInit.
    if (g.pendingInit && g.initIsMedia) {
        Entry entry = g.init;
        entry.hasInit = false;
        return entry;
    }
    // A failed segment is held back while the reload count equals the one noted at the failure:
    // noted at 7, the group waits at 7 and goes on at 8. A value of -1 means no wait.
    if (g.retryAfterReload >= 0 && g.retryAfterReload == presentation->reloads(index))
        return ClientCode::NotReady;
    return presentation->next(index);
}

// Turns the group's next entry into what the owner fetches. The position does not move here but in
// groupDiscardSegment; what does change is handedInit, so a second call for the same segment
// leaves initUrl empty.
Result<NextSegment> MediaClient::Impl::nextSegment(size_t index)
{
    Group& g = presentation->group(index);
    // A starting value only: the try block either replaces it or leaves the method.
    Result<Entry> entry = ClientCode::BadParam;
    try {
        entry = next(index);
    } catch (const FormatError& error) {
        return refuse(manifestUrl, error);
    }
    if (!entry)
        return entry.status();
    NextSegment segment;
    segment.info = {entry->number, entry->time, entry->timescale, entry->durationMs};
    SegmentLocation& location = segment.location;
    location.url = entry->url;
    location.first = entry->first;
    location.last = publicLast(entry->last);
    // Only AES-128 hands out a key with the segment. For the other crypto types
    // groupGetSegmentInit gives the key of the group's initialisation.
    location.keyUri = entry->crypto == CryptoType::Aes128 ? entry->keyUri : std::string();
    location.iv = entry->iv;
    location.discontinuity = entry->discontinuity;
    // The initialisation goes with the first segment that needs it.
    const std::string init = initKey(*entry);
    // Only the last one handed out is remembered: for segments with initialisations A, A, B, A it
    // is given with the first, third and fourth.
    if (entry->hasInit && init != g.handedInit) {
        location.initUrl = entry->initUrl;
        location.initFirst = entry->initFirst;
        location.initLast = publicLast(entry->initLast);
        g.handedInit = init;
    }
    return segment;
}

// Every selected group has handed out its last segment (or was marked
// done) in a presentation that no longer grows.
bool MediaClient::Impl::atEnd()
{
    // Periods count from 0: in the first of two, 0 + 1 < 2 holds and the end is not reached,
    // whatever the groups say. Without a presentation the loop below has no groups and the answer
    // is true.
    if (dynamic() || (presentation && presentation->period() + 1 < presentation->periodCount()))
        return false;
    for (size_t i = 0; i < groupCount(); ++i) {
        const Group& g = presentation->group(i);
        if (!g.selected || g.done)
            continue;
        // Only looks at the next segment, without moving past it. Each answer other than
        // EndOfStream, such as NotReady or the BadParam of a selected group that is not playing,
        // means the end is not reached.
        if (next(i).code() != ClientCode::EndOfStream)
            return false;
    }
    return true;
}

int32_t MediaClient::Impl::minWaitMs() const
{
    if (stage == Stage::Closed || !dynamic())
        return 0;
    const TimePoint now = Clock::now();
    const TimePoint soonest = presentation->nextWake(now);
    // 0 tells the owner there is no wait to keep: no wake time is known, or it has already come.
    if (soonest == TimePoint::max() || soonest <= now)
        return 0;
    // The cast rounds down, so 1 is added to keep the owner from waking too early: 2.5 ms left
    // becomes 2 and then 3. The limit below keeps a wait of more than about 24 days within
    // int32_t.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count() + 1;
    return static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
}

MediaClient::MediaClient(ClientIo* io, const ClientOptions& options) : impl_(std::make_unique<Impl>(io, options)) {}

// Defined here, where Impl is complete, because the unique_ptr has to be able to delete it.
MediaClient::~MediaClient() = default;

Status MediaClient::open(const std::string& url)
{
    // A client opens one source: once an open has succeeded, the stage never returns to Closed.
    if (impl_->stage != Stage::Closed)
        return ClientCode::BadParam;
    return impl_->open(url);
}

Status MediaClient::process()
{
    // A FormatError thrown anywhere in the step, be it the refresh, a group's preparation or the
    // end test, becomes a refusal. The stage stays as the step left it.
    try {
        return impl_->process();
    } catch (const FormatError& error) {
        return refuse(impl_->manifestUrl, error);
    }
}

bool MediaClient::inPeriodSetup() const
{
    return impl_->stage == Stage::SelectGroups || impl_->stage == Stage::Loading;
}

bool MediaClient::inLastPeriod() const
{
    const Presentation* p = impl_->presentation.get();
    // No presentation counts as being in the last period.
    return !p || p->period() + 1 >= p->periodCount();
}

void MediaClient::requestPeriodSwitch()
{
    impl_->switchRequested = true;
}

bool MediaClient::isDynamicMpd() const { return impl_->dynamic(); }
bool MediaClient::isM3u8() const { return impl_->kind == ManifestKind::Hls; }
bool MediaClient::isSmoothStreaming() const { return impl_->kind == ManifestKind::Smooth; }

double MediaClient::getDuration() const
{
    const Impl& s = *impl_;
    if (s.dynamic() || !s.presentation)
        return 0;
    return s.presentation->duration();
}

int64_t MediaClient::getPeriodStart() const
{
    return impl_->presentation ? impl_->presentation->periodStartMs() : 0;
}

int32_t MediaClient::getMinWaitMs() const { return impl_->minWaitMs(); }

std::optional<int64_t> MediaClient::liveStartUtcUs() const
{
    const Impl& s = *impl_;
    if (!s.presentation || s.stage == Stage::Closed)
        return std::nullopt;
    return s.presentation->liveStartUtcUs();
}

int32_t MediaClient::getGroupCount() const { return static_cast<int32_t>(impl_->groupCount()); }

bool MediaClient::isGroupSelectable(int32_t group) const
{
    const Group* g = impl_->group(group);
    return g && !g->qualities.empty();
}

void MediaClient::groupSelect(int32_t group, bool select)
{
    if (Group* g = impl_->group(group)) {
        g->selected = select;
        // A group selected again has to be placed by a set-up before it gives segments, since next
        // refuses one that is not playing.
        if (!select)
            g->playing = false;
    }
}

int32_t MediaClient::groupGetNumQualities(int32_t group) const
{
    const Group* g = impl_->group(group);
    return g ? static_cast<int32_t>(g->qualities.size()) : 0;
}

std::optional<QualityInfo> MediaClient::groupGetQualityInfo(int32_t group, int32_t quality) const
{
    const Group* g = impl_->group(group);
    if (!g || quality < 0 || static_cast<size_t>(quality) >= g->qualities.size())
        return std::nullopt;
    return g->qualities[static_cast<size_t>(quality)];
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

std::optional<DashDescriptor> MediaClient::groupEnumDescriptor(int32_t group, DescriptorType type,
                                                               int32_t index) const
{
    const Group* g = impl_->group(group);
    if (!g || type != DescriptorType::ContentProtection || index < 0 ||
        static_cast<size_t>(index) >= g->protection.size())
        return std::nullopt;
    return g->protection[static_cast<size_t>(index)];
}

Status MediaClient::groupSelectQuality(int32_t group, int32_t quality)
{
    Group* g = impl_->group(group);
    if (!g || quality < 0 || static_cast<size_t>(quality) >= g->qualities.size())
        return ClientCode::BadParam;
    // Choosing the current quality again is accepted even while the group plays.
    if (g->quality != quality && g->playing)
        return ClientCode::NotSupported;  // switching is off: qualities change at a set-up
    g->quality = quality;
    return {};
}

Status MediaClient::groupSeek(int32_t group, double seconds)
{
    Impl& s = *impl_;
    Group* g = s.group(group);
    // Written as a negation so that NaN is refused too. The upper bound keeps the time in
    // microseconds, at most 1e18, within int64_t.
    if (!g || !(seconds >= 0) || seconds > 1e12)
        return ClientCode::BadParam;
    const auto us = static_cast<int64_t>(seconds * kSecondUs);
    // Not placed yet: the time is only noted as the group's start, and it replaces an earlier wish
    // to continue after a sequence number.
    if (!g->playing) {
        g->start.timeUs = us;
        g->start.afterSequence.reset();
        return {};
    }
    // Already playing: the next segment is the one holding the time, and
    // its initialisation is handed out again.
    if (Status sought = s.presentation->seek(static_cast<size_t>(group), us); !sought.ok())
        return sought;
    // Reached only when the seek succeeded. With pendingInit cleared, the next discard moves past
    // a media segment instead of taking the initialisation, and a wait for a segment from before
    // the seek is dropped.
    g->pendingInit = false;
    g->handedInit.clear();
    g->retryAfterReload = -1;
    return {};
}

Result<TimeOffset> MediaClient::groupGetPresentationTimeOffset(int32_t group) const
{
    // A known group implies a presentation, so the pointer needs no test of its own below.
    if (!impl_->group(group))
        return ClientCode::BadParam;
    return impl_->presentation->timeOffset(static_cast<size_t>(group));
}

Result<InitSegment> MediaClient::groupGetSegmentInit(int32_t group) const
{
    const Group* g = impl_->group(group);
    if (!g || !g->selected || !g->playing)
        return ClientCode::BadParam;
    InitSegment init;
    // The key, crypto and IV are copied even when the group has no initialisation and the url
    // stays empty.
    init.keyUri = g->init.keyUri;
    init.crypto = g->init.crypto;
    init.iv = g->init.iv;
    init.isMedia = g->initIsMedia && !g->init.url.empty();
    if (g->pendingInit || g->initIsMedia || !g->init.url.empty()) {
        init.url = g->init.url;
        init.first = g->init.first;
        init.last = publicLast(g->init.last);
    }
    return init;
}

Result<NextSegment> MediaClient::groupGetNextSegment(int32_t group)
{
    if (!impl_->group(group))
        return ClientCode::BadParam;
    return impl_->nextSegment(static_cast<size_t>(group));
}

// From here on next answers EndOfStream for the group, and atEnd counts it as finished without
// asking for its next segment.
void MediaClient::setGroupDone(int32_t group)
{
    if (Group* g = impl_->group(group))
        g->done = true;
}

void MediaClient::retrySegmentAfterReload(int32_t group)
{
    Impl& s = *impl_;
    Group* g = s.group(group);
    // Only a live presentation is refreshed by process(), so elsewhere there would be no reload to
    // wait for and the call does nothing.
    if (!g || !s.dynamic())
        return;
    // The segment stays next; a live source may publish it with its next
    // reload, or drop it from the window (then the refresh reports the loss).
    g->retryAfterReload = s.presentation->reloads(static_cast<size_t>(group));
}

void MediaClient::groupDiscardSegment(int32_t group)
{
    Impl& s = *impl_;
    Group* g = s.group(group);
    if (!g || !g->playing)
        return;
    // A separate initialisation is taken by this discard alone, and the position stays at the
    // first media segment. When that segment is itself the initialisation, both are taken together
    // and the position must move, or the segment would be handed out twice.
    if (g->pendingInit) {
        g->pendingInit = false;
        if (!g->initIsMedia)
            return;
    }
    // The segment waited for is being left behind, so the one after it must not be held back.
    g->retryAfterReload = -1;
    s.presentation->advance(static_cast<size_t>(group));
}

Status MediaClient::restartDynamicAt(int64_t presentationMs)
{
    Impl& s = *impl_;
    if (!s.presentation || s.stage == Stage::Closed)
        return ClientCode::BadParam;
    const int64_t us = presentationMs * 1000;
    // Looked up before anything changes, so a refused call leaves the current playback as it is.
    const std::optional<size_t> found = s.presentation->periodHolding(us);
    if (!found)
        return ClientCode::BadParam;
    // Playback exists only from the Playing stage on; during a set-up there is none to end.
    if (s.stage == Stage::Playing)
        s.link.event(ClientEvent::DestroyPlayback, -1);
    s.presentation->restartIn(*found, us);
    // The next process() raises SelectGroups again and sets up the period found.
    s.stage = Stage::SelectGroups;
    return {};
}

Status MediaClient::groupStartAt(int32_t group, int64_t timeMs)
{
    if (!impl_->group(group) || timeMs < 0)
        return ClientCode::BadParam;
    // The presentation counts in microseconds: 1500 ms is passed on as 1500000.
    return impl_->presentation->startAt(static_cast<size_t>(group), timeMs * 1000);
}

Status MediaClient::groupContinueAfter(int32_t group, int64_t sequenceNumber)
{
    if (!impl_->group(group))
        return ClientCode::BadParam;
    return impl_->presentation->continueAfter(static_cast<size_t>(group), sequenceNumber);
}

}  // namespace tulvo::media::streaming
