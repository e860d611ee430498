// The client's stages around its presentation: open reads the manifest and
// makes the HLS or DASH presentation, process() walks each period's set-up
// (groups chosen, groups placed, playback created), the live refresh and the
// end, and the group calls share the checks every group's queue keeps (its
// initialisation first, a failed segment waiting for the next reload).
#include "media/client/media_client.h"

#include <algorithm>
#include <chrono>

#include "media/client/dash_presentation.h"
#include "media/client/hls_presentation.h"
#include "media/client/io_link.h"
#include "media/client/manifest_kind.h"

namespace tulvo::media::client {

namespace {

constexpr int32_t code(ClientCode c) { return static_cast<int32_t>(c); }

enum class Stage { Closed, SelectGroups, Loading, Playing };

}  // namespace

struct MediaClient::Impl {
    Impl(ClientIo* io, const ClientOptions& options) : link(io), options(options) {}

    // The presentation refers to both: declared first, they go last.
    IoLink link;
    ClientOptions options;

    Stage stage = Stage::Closed;
    ManifestKind kind = ManifestKind::Unknown;
    std::string manifestUrl;  // as asked
    // None before a presentation is open, and for Smooth Streaming, which is
    // only recognised so that the owner can refuse it by name.
    std::unique_ptr<Presentation> presentation;
    bool switchRequested = false;
    bool endSignalled = false;

    // Why the last call failed, when the client itself refused something
    // (the owner reports this instead of the code's generic text).
    std::string failure;

    bool dynamic() const { return presentation && presentation->dynamic(); }
    size_t groupCount() const { return presentation ? presentation->groupCount() : 0; }

    bool known(int32_t index) const { return index >= 0 && static_cast<size_t>(index) < groupCount(); }
    Group* group(int32_t index) { return known(index) ? &presentation->group(static_cast<size_t>(index)) : nullptr; }
    const Group* group(int32_t index) const
    {
        return known(index) ? &presentation->group(static_cast<size_t>(index)) : nullptr;
    }

    // The code of a status, its reason kept for lastFailure.
    int32_t report(const Status& status)
    {
        if (!status.reason().empty())
            failure = status.reason();
        return code(status.code());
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
    Result<SegmentLocation> nextLocation(size_t index);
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
    if (switchRequested && stage == Stage::Playing)
        return switchPeriod();
    if (stage == Stage::SelectGroups) {
        if (const int32_t r = link.event(ClientEvent::SelectGroups, -1); r < 0)
            return Status::fromIo(r);
        stage = Stage::Loading;
    }
    if (stage == Stage::Loading) {
        if (Status prepared = prepareGroups(); !prepared.ok())
            return prepared;
        stage = Stage::Playing;
        if (anySelected())
            if (const int32_t e = link.event(ClientEvent::CreatePlayback, -1); e < 0)
                return Status::fromIo(e);
        return {};
    }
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
    if (g.pendingInit && g.initIsMedia) {
        Entry entry = g.init;
        entry.hasInit = false;
        return entry;
    }
    if (g.retryAfterReload >= 0 && g.retryAfterReload == presentation->reloads(index))
        return ClientCode::NotReady;
    return presentation->next(index);
}

Result<SegmentLocation> MediaClient::Impl::nextLocation(size_t index)
{
    Group& g = presentation->group(index);
    Result<Entry> entry = ClientCode::BadParam;
    try {
        entry = next(index);
    } catch (const FormatError& error) {
        return refuse(manifestUrl, error);
    }
    if (!entry)
        return entry.status();
    SegmentLocation location;
    location.url = entry->url;
    location.first = entry->first;
    location.last = publicLast(entry->last);
    location.keyUri = entry->crypto == CryptoType::Aes128 ? entry->keyUri : std::string();
    location.iv = entry->iv;
    location.discontinuity = entry->discontinuity;
    // The initialisation goes with the first segment that needs it.
    const std::string init = initKey(*entry);
    if (entry->hasInit && init != g.handedInit) {
        location.initUrl = entry->initUrl;
        location.initFirst = entry->initFirst;
        location.initLast = publicLast(entry->initLast);
        g.handedInit = init;
    }
    return location;
}

// Every selected group has handed out its last segment (or was marked
// done) in a presentation that no longer grows.
bool MediaClient::Impl::atEnd()
{
    if (dynamic() || (presentation && presentation->period() + 1 < presentation->periodCount()))
        return false;
    for (size_t i = 0; i < groupCount(); ++i) {
        const Group& g = presentation->group(i);
        if (!g.selected || g.done)
            continue;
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
    if (soonest == TimePoint::max() || soonest <= now)
        return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(soonest - now).count() + 1;
    return static_cast<int32_t>(std::min<int64_t>(ms, INT32_MAX));
}

MediaClient::MediaClient(ClientIo* io, const ClientOptions& options) : impl_(std::make_unique<Impl>(io, options)) {}

MediaClient::~MediaClient() = default;

int32_t MediaClient::setAlgo(int32_t algorithm)
{
    return algorithm == 0 ? 0 : code(ClientCode::NotSupported);
}

void MediaClient::disableSpeedAdaptation(bool) {}

int32_t MediaClient::open(const std::string& url)
{
    Impl& s = *impl_;
    s.failure.clear();
    if (s.stage != Stage::Closed)
        return code(ClientCode::BadParam);
    return s.report(s.open(url));
}

int32_t MediaClient::process()
{
    impl_->failure.clear();
    try {
        return impl_->report(impl_->process());
    } catch (const FormatError& error) {
        return impl_->report(refuse(impl_->manifestUrl, error));
    }
}

const std::string& MediaClient::lastFailure() const { return impl_->failure; }

bool MediaClient::inPeriodSetup() const
{
    return impl_->stage == Stage::SelectGroups || impl_->stage == Stage::Loading;
}

bool MediaClient::inLastPeriod(bool) const
{
    const Presentation* p = impl_->presentation.get();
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
    if (g->quality != quality && g->playing)
        return code(ClientCode::NotSupported);  // switching is off: qualities change at a set-up
    g->quality = quality;
    return 0;
}

int32_t MediaClient::groupSeek(int32_t group, double seconds)
{
    Impl& s = *impl_;
    Group* g = s.group(group);
    if (!g || !(seconds >= 0) || seconds > 1e12)
        return code(ClientCode::BadParam);
    const auto us = static_cast<int64_t>(seconds * kSecondUs);
    if (!g->playing) {
        g->start.timeUs = us;
        g->start.afterSequence.reset();
        return 0;
    }
    // Already playing: the next segment is the one holding the time, and
    // its initialisation is handed out again.
    if (Status sought = s.presentation->seek(static_cast<size_t>(group), us); !sought.ok())
        return s.report(sought);
    g->pendingInit = false;
    g->handedInit.clear();
    g->retryAfterReload = -1;
    return 0;
}

int32_t MediaClient::groupGetPresentationTimeOffset(int32_t group, int64_t& offset, int64_t& timescale) const
{
    const Impl& s = *impl_;
    if (!s.group(group))
        return code(ClientCode::BadParam);
    const TimeOffset found = s.presentation->timeOffset(static_cast<size_t>(group));
    offset = found.offset;
    timescale = found.timescale;
    return 0;
}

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

int32_t MediaClient::groupGetNextSegmentLocation(int32_t group, int32_t, SegmentLocation& location)
{
    Impl& s = *impl_;
    s.failure.clear();
    if (!s.group(group))
        return code(ClientCode::BadParam);
    Result<SegmentLocation> found = s.nextLocation(static_cast<size_t>(group));
    if (!found)
        return s.report(found.status());
    location = std::move(*found);
    return 0;
}

int32_t MediaClient::groupNextSegInfo(int32_t group, int32_t cachedIndex, SegmentInfo& info) const
{
    Impl& s = *impl_;
    if (!s.group(group) || cachedIndex != 0)
        return code(ClientCode::BadParam);
    Result<Entry> entry = ClientCode::BadParam;
    try {
        entry = s.next(static_cast<size_t>(group));
    } catch (const FormatError& error) {
        return code(error.code);
    }
    if (!entry)
        return entry.code() == ClientCode::EndOfStream ? code(ClientCode::BufferTooSmall) : code(entry.code());
    info.number = entry->number;
    info.time = entry->time;
    info.timescale = entry->timescale;
    info.durationMs = entry->durationMs;
    return 0;
}

void MediaClient::setGroupDone(int32_t group, bool done)
{
    if (Group* g = impl_->group(group))
        g->done = done;
}

void MediaClient::setGroupDownloadState(int32_t group, int32_t, int32_t error)
{
    Impl& s = *impl_;
    Group* g = s.group(group);
    if (!g || error >= 0 || !s.dynamic())
        return;
    // The segment stays next; a live source may publish it with its next
    // reload, or drop it from the window (then the refresh reports the loss).
    g->retryAfterReload = s.presentation->reloads(static_cast<size_t>(group));
}

void MediaClient::groupStoreStats(int32_t, int32_t, uint32_t, uint64_t, bool, uint64_t) {}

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
    g->retryAfterReload = -1;
    s.presentation->advance(static_cast<size_t>(group));
}

int32_t MediaClient::restartDynamicAt(int64_t presentationMs)
{
    Impl& s = *impl_;
    if (!s.presentation || s.stage == Stage::Closed)
        return code(ClientCode::BadParam);
    const int64_t us = presentationMs * 1000;
    const std::optional<size_t> found = s.presentation->periodHolding(us);
    if (!found)
        return code(ClientCode::BadParam);
    if (s.stage == Stage::Playing)
        s.link.event(ClientEvent::DestroyPlayback, -1);
    s.presentation->restartIn(*found, us);
    s.stage = Stage::SelectGroups;
    return 0;
}

int32_t MediaClient::groupStartAt(int32_t group, int64_t timeMs)
{
    Impl& s = *impl_;
    if (!s.group(group) || timeMs < 0)
        return code(ClientCode::BadParam);
    return s.report(s.presentation->startAt(static_cast<size_t>(group), timeMs * 1000));
}

int32_t MediaClient::groupContinueAfter(int32_t group, int64_t sequenceNumber)
{
    Impl& s = *impl_;
    if (!s.group(group))
        return code(ClientCode::BadParam);
    return s.report(s.presentation->continueAfter(static_cast<size_t>(group), sequenceNumber));
}

}  // namespace tulvo::media::client
