// Mirrors told apart by their bytes. Before a mirror that was not compared
// yet serves any byte of the file, a request of its own fetches a few bytes
// the file already holds; they are read back from the file and compared. A
// mirror whose bytes differ from bytes two mirrors agree on is dropped; one
// that differs from the only trusted mirror waits for a third to decide, and
// when none is left to, the download stops rather than guess which file is
// the right one. The rules are in mirror_check.h.
#include <algorithm>

#include "core/log.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/work_pool.h"
#include "http/client.h"
#include "http/http_task.h"
#include "http/http_worker.h"

namespace tulvo::http {

bool HttpTask::servesUncompared() const
{
    // Probes find out what the file is; without byte ranges every try
    // writes the file whole from its first byte; piece hashes find a
    // mirror's wrong bytes themselves, and know which mirror is right.
    if (mirrors_.size() < 2 || phase_ == Phase::Probing || !rangesSupported_ || !pieces_.hashes.empty())
        return true;
    const bool trustedUsable = std::any_of(mirrors_.begin(), mirrors_.end(), [](const Mirror& m) {
        return m.trust == MirrorTrust::Trusted && !m.disabled;
    });
    // The first mirror of a run that continues stored bytes is their
    // source; so is a mirror when those before it went without leaving a byte.
    return !trustedUsable && (firstTrusted_.empty() || ranges_.received.total() == 0);
}

std::optional<IntervalSet::Range> HttpTask::comparedRegion() const
{
    return checkRegion(written_, checkLength(ranges_.totalLength, mirrors_.size()));
}

bool HttpTask::mirrorEligible(const Mirror& mirror) const
{
    switch (mirror.trust) {
    case MirrorTrust::Trusted:
        return true;
    case MirrorTrust::Unchecked:
        return servesUncompared() || comparedRegion().has_value();
    default:
        return false;  // being compared, or waiting for a judgement
    }
}

void HttpTask::noteTrusted(Mirror& mirror)
{
    mirror.trust = MirrorTrust::Trusted;
    if (firstTrusted_.empty())
        firstTrusted_ = mirror.uri;
}

void HttpTask::launchCheck(size_t slot, size_t index)
{
    const std::optional<IntervalSet::Range> region = comparedRegion();
    if (!region)
        return;
    Mirror& mirror = mirrors_[index];
    mirror.trust = MirrorTrust::Checking;
    mirror.checkSerial = ++checkSerials_;
    log::debug("{}: comparing {} bytes at {} of {} with the file", formatGid(gid()), region->second - region->first,
               region->first, redactUri(mirror.uri));
    launch(nextWorkerId_++, slot, index, region->first, region->second, 0, true);
}

size_t HttpTask::takeCheckBytes(Worker& w, const char* data, size_t n)
{
    const auto wanted = static_cast<size_t>(w.end - w.start);
    const size_t take = std::min(n, wanted - std::min(wanted, w.sample.size()));
    w.sample.append(data, take);
    const int64_t now = RateLimiter::steadyNow();
    w.lastData = now;
    limiter_.consume(static_cast<int64_t>(take), now);
    client(engine()).overallLimit().consume(static_cast<int64_t>(take), now);
    if (w.sample.size() < wanted)
        return n;
    // Anything beyond the bytes asked for ends the request, which is then
    // no failure.
    w.rangeDone = true;
    return take == n ? n : 0;
}

void HttpTask::finishCheck(Worker& w)
{
    auto keep = w.shared_from_this();
    const uint64_t serial = w.checkSerial;
    const int64_t offset = w.start;
    const bool whole = w.sample.size() == static_cast<size_t>(w.end - w.start);
    std::string sample = std::move(w.sample);
    w.sampleHandedOn = whole;
    const size_t slot = w.slot;
    Mirror& mirror = mirrors_[w.mirror];
    closeConnection(w);
    if (!whole) {
        countMirrorFailure(mirror);
        retryLater(slot, ErrorCode::Network, "The connection closed before the range was complete", 0);
        schedule();
        return;
    }
    auto task = self();
    WorkPool& pool = engine().workPool();
    pool.post([&pool, task, file = dataFile(), serial, offset, sample = std::move(sample)]() mutable {
        std::optional<std::string> written =
            readWrittenBytes(file, offset, static_cast<int64_t>(sample.size()));
        pool.complete([task, serial, offset, sample = std::move(sample), written = std::move(written)] {
            task->compareCheck(serial, offset, sample, written);
        });
    });
    schedule();
}

void HttpTask::compareCheck(uint64_t serial, int64_t offset, const std::string& sample,
                            const std::optional<std::string>& written)
{
    if (phase_ != Phase::Downloading)
        return;
    auto found = std::find_if(mirrors_.begin(), mirrors_.end(), [serial](const Mirror& m) {
        return m.checkSerial == serial && m.trust == MirrorTrust::Checking;
    });
    if (found == mirrors_.end())
        return;  // removed meanwhile
    Mirror& mirror = *found;
    if (!written) {
        abort(ErrorCode::WriteFailed, fmt::format("Cannot read {}", dataFile()));
        return;
    }
    const auto differ = std::mismatch(sample.begin(), sample.end(), written->begin(), written->end());
    if (differ.first == sample.end()) {
        log::info("{}: {} serves the same bytes as {}", formatGid(gid()), redactUri(mirror.uri),
                  redactUri(firstTrusted_));
        noteTrusted(mirror);
    } else {
        mirror.trust = MirrorTrust::Suspect;
        mirror.differsAt = offset + (differ.first - sample.begin());
    }
    if (judgeMirrorBytes(false))
        schedule();
}

bool HttpTask::judgeMirrorBytes(bool final)
{
    if (mirrors_.size() < 2)
        return true;
    std::vector<MirrorStanding> standings;
    standings.reserve(mirrors_.size());
    for (const Mirror& m : mirrors_)
        standings.push_back({m.trust, !m.disabled});
    const Judgement judgement = judgeMirrors(standings, final);
    for (size_t index : judgement.dropped) {
        Mirror& m = mirrors_[index];
        log::warn("{}: not using {}: its bytes at {} differ from those of {}", formatGid(gid()), redactUri(m.uri),
                  m.differsAt, redactUri(firstTrusted_));
        m.disabled = true;
    }
    if (!judgement.undecided)
        return true;
    const Mirror& m = mirrors_[*judgement.undecided];
    abort(ErrorCode::BadResponse, fmt::format("{} and {} serve different bytes at {}: they are not mirrors of one file",
                                              redactUri(firstTrusted_), redactUri(m.uri), m.differsAt));
    return false;
}

}  // namespace tulvo::http
