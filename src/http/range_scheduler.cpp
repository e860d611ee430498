#include "http/range_scheduler.h"

#include <algorithm>

namespace tulvo::http {

namespace {

constexpr int64_t kMinPiece = 65536;
constexpr int64_t kAlignment = 4096;
// A slot's own speed counts once it has been observed this long.
constexpr double kTrustedObservation = 1.0;
// End game: a started connection younger than this is still getting up to speed.
constexpr double kYoungStarted = 2.0;
constexpr double kNoEstimate = 1e9;
constexpr int kMaxLiveOnTail = 2;
constexpr int kMaxStalledOnTail = 5;

}  // namespace

void RangeScheduler::setTotal(int64_t length)
{
    totalLength = length;
    for (auto& [id, slot] : slots) {
        slot.end = std::min(slot.end, length);
        slot.requestedEnd = std::min(slot.requestedEnd, length);
    }
}

void RangeScheduler::markReceived(const std::vector<IntervalSet::Range>& ranges)
{
    for (const auto& [start, end] : ranges)
        received.add(start, end);
}

void RangeScheduler::reset()
{
    received.clear();
    slots.clear();
    maxSpeed = 0;
    totalLength = -1;
}

RangeSlot& RangeScheduler::assign(uint32_t id, int64_t start, int64_t end)
{
    if (totalLength >= 0)
        end = std::min(end, totalLength);
    RangeSlot& slot = slots[id];
    slot = RangeSlot{start, end, end, false, 0, 0};
    return slot;
}

RangeSlot* RangeScheduler::find(uint32_t id)
{
    auto it = slots.find(id);
    return it == slots.end() ? nullptr : &it->second;
}

const RangeSlot* RangeScheduler::find(uint32_t id) const
{
    auto it = slots.find(id);
    return it == slots.end() ? nullptr : &it->second;
}

bool RangeScheduler::isComplete() const
{
    return totalLength >= 0 && received.contains(0, totalLength);
}

double RangeScheduler::averageSpeed(int64_t leaveOut) const
{
    double sum = 0;
    int count = 0;
    for (const auto& [id, slot] : slots) {
        if (static_cast<int64_t>(id) == leaveOut || !slot.started || slot.speed <= 0)
            continue;
        sum += slot.speed;
        ++count;
    }
    return count == 0 ? 0 : sum / count;
}

std::optional<IntervalSet::Range> RangeScheduler::next(uint32_t id)
{
    if (totalLength < 0)
        return std::nullopt;
    if (auto gap = largestGap()) {
        if (requestLimit > 0)
            gap->second = std::min(gap->second, gap->first + requestLimit);
        assign(id, gap->first, gap->second);
        return gap;
    }
    if (auto piece = split(id))
        return piece;
    if (!mayDuplicate)
        return std::nullopt;
    return duplicateTail(id);
}

int64_t RangeScheduler::consume(uint32_t id, int64_t n)
{
    RangeSlot& slot = slots.at(id);
    const int64_t k = std::max<int64_t>(0, std::min(n, slot.end - slot.pos));
    received.add(slot.pos, slot.pos + k);
    slot.pos += k;
    slot.started = true;
    return k;
}

RangeScheduler::Extension RangeScheduler::extend(uint32_t id)
{
    RangeSlot& q = slots.at(id);
    if (q.requestedEnd <= q.end || (totalLength >= 0 && q.end >= totalLength))
        return {};

    // A connection queued right behind this one that has not delivered a byte
    // yet: this connection's running request already covers its bytes.
    for (auto it = slots.begin(); it != slots.end(); ++it) {
        if (it->first == id || it->second.pos != q.end || it->second.started)
            continue;
        const uint32_t other = it->first;
        q.end = std::min(it->second.end, q.requestedEnd);
        slots.erase(it);
        return {true, other};
    }

    IntervalSet taken = received;
    for (const auto& [other, slot] : slots)
        if (other != id)
            taken.add(slot.pos, slot.end);
    const int64_t limit = totalLength >= 0 ? std::min(totalLength, q.requestedEnd) : q.requestedEnd;
    auto gap = taken.firstGap(q.end, limit);
    if (!gap || gap->first != q.end)
        return {};
    q.end = gap->second;
    return {true, std::nullopt};
}

std::vector<uint32_t> RangeScheduler::coveredConnections() const
{
    std::vector<uint32_t> ids;
    for (const auto& [id, slot] : slots)
        if (slot.pos < slot.end && received.contains(slot.pos, slot.end))
            ids.push_back(id);
    return ids;
}

std::vector<uint32_t> RangeScheduler::coveredConnections(uint32_t id, int64_t start, int64_t end) const
{
    std::vector<uint32_t> ids;
    for (const auto& [other, slot] : slots) {
        const bool meets = other == id || (slot.pos < end && start < slot.end);
        if (meets && slot.pos < slot.end && received.contains(slot.pos, slot.end))
            ids.push_back(other);
    }
    return ids;
}

void RangeScheduler::recordSpeed(uint32_t id, double sample, double seconds)
{
    RangeSlot* slot = find(id);
    if (!slot)
        return;
    slot->observed += seconds;
    slot->speed = slot->speed <= 0 ? sample : 0.6 * slot->speed + 0.4 * sample;
    maxSpeed = std::max(maxSpeed, slot->speed);
}

void RangeScheduler::recordFirstByte(double seconds)
{
    firstByteTime = firstByteTime <= 0 ? seconds : 0.7 * firstByteTime + 0.3 * seconds;
}

double RangeScheduler::speedEstimate(const RangeSlot& slot, double average) const
{
    if (slot.started && slot.observed >= kTrustedObservation && slot.speed > 0)
        return slot.speed;
    return average;
}

// What a connection must have left to be worth splitting: shrinks from
// min-split-size towards what it delivers in twice the start-up time.
int64_t RangeScheduler::pieceSize(double estimate) const
{
    int64_t size = minSplitSize;
    if (estimate > 0 && firstByteTime > 0) {
        int64_t p = static_cast<int64_t>(2 * estimate * firstByteTime);
        if (p < std::min(minSplitSize, kMinPiece))
            p = kMinPiece;
        size = std::min(p, minSplitSize);
    }
    // A zero or negative split size would cut empty pieces.
    return std::max<int64_t>(size, 1);
}

std::optional<IntervalSet::Range> RangeScheduler::largestGap() const
{
    IntervalSet taken = received;
    for (const auto& [id, slot] : slots)
        taken.add(slot.pos, std::min(totalLength, slot.end));
    std::optional<IntervalSet::Range> best;
    int64_t from = 0;
    while (auto gap = taken.firstGap(from, totalLength)) {
        if (!best || gap->second - gap->first > best->second - best->first)
            best = gap;
        from = gap->second;
    }
    return best;
}

std::optional<IntervalSet::Range> RangeScheduler::split(uint32_t id)
{
    const double average = averageSpeed();
    RangeSlot* victim = nullptr;
    double victimFinish = -1;
    for (auto& [other, slot] : slots) {
        if (other == id || slot.end == openEnd)
            continue;
        // Under a request limit only bytes no request asked for yet are split.
        const int64_t from = requestLimit > 0 ? std::max(slot.pos, slot.requestedEnd) : slot.pos;
        const int64_t remaining = slot.end - from;
        const double s = speedEstimate(slot, average);
        if (remaining < 2 * pieceSize(s))
            continue;
        const double finish = s > 0 ? remaining / s : remaining * 0.001;
        if (finish > victimFinish) {
            victim = &slot;
            victimFinish = finish;
        }
    }
    if (!victim)
        return std::nullopt;

    const int64_t f = victim->pos;
    const int64_t g = victim->end;
    const double h = speedEstimate(*victim, average);
    const int64_t c = pieceSize(h);
    const double d = average > 0 ? average : h;
    const double share = h > 0 && d > 0 ? h / (h + d) : 0.5;
    const int64_t s = static_cast<int64_t>(share * static_cast<double>(g - f));
    int64_t x = s < c ? f + c : std::min(f + s, g - c);
    const int64_t aligned = x / kAlignment * kAlignment;
    if (aligned > f + c)
        x = aligned;
    if (requestLimit > 0) {
        // Never inside the running request, and the new piece is one request.
        x = std::max(x, victim->requestedEnd);
        if (x >= g)
            return std::nullopt;
        victim->end = x;
        // What lies beyond one request stays free for the next connections.
        const int64_t e = std::min(g, x + requestLimit);
        assign(id, x, e);
        return IntervalSet::Range{x, e};
    }

    victim->end = x;
    assign(id, x, g);
    return IntervalSet::Range{x, g};
}

namespace {

// Connections racing for the same tail share its end: what is known of them
// together, and the one that would finish first.
struct TailGroup {
    int live = 0;
    int stalled = 0;
    bool young = false;
    uint32_t kept = 0;
    double estimate = 0;
    bool hasKept = false;
};

// The bounded, unfinished slots other than id, grouped by their end. A slot
// that has not started within t is stalled; a group is young while any of
// its slots is still getting up to speed.
std::map<int64_t, TailGroup> tailGroups(const std::map<uint32_t, RangeSlot>& slots, uint32_t id, double t)
{
    std::map<int64_t, TailGroup> groups;
    for (const auto& [other, slot] : slots) {
        if (other == id || slot.pos >= slot.end || slot.end == RangeScheduler::openEnd)
            continue;
        TailGroup& group = groups[slot.end];
        if (!slot.started && slot.observed >= t)
            ++group.stalled;
        else
            ++group.live;
        if (slot.started ? slot.observed < kYoungStarted : slot.observed < t)
            group.young = true;
        const double estimate = slot.started && slot.speed > 0
            ? static_cast<double>(slot.end - slot.pos) / slot.speed
            : kNoEstimate;
        if (!group.hasKept || estimate < group.estimate) {
            group.kept = other;
            group.estimate = estimate;
            group.hasKept = true;
        }
    }
    return groups;
}

}  // namespace

bool RangeScheduler::worthRacing(uint32_t kept, double estimate) const
{
    // A new connection at the best speed seen would finish the tail well
    // before the fastest connection already on it, which is slow.
    const RangeSlot& v = slots.at(kept);
    const double e = std::max(maxSpeed, averageSpeed(kept));
    const double fresh = (e > 0 ? static_cast<double>(v.end - v.pos) / e : 0)
        + (firstByteTime > 0 ? firstByteTime : 2.0);
    if (estimate <= std::max(0.5, 1.5 * fresh))
        return false;
    const double keptSpeed = v.started ? v.speed : 0;
    return !(e > 0 && keptSpeed >= e / 2);
}

std::optional<IntervalSet::Range> RangeScheduler::duplicateTail(uint32_t id)
{
    const double t = firstByteTime > 0 ? std::clamp(3 * firstByteTime, 0.5, 2.0) : 2.0;
    const std::map<int64_t, TailGroup> groups = tailGroups(slots, id, t);
    const TailGroup* best = nullptr;
    for (const auto& [end, group] : groups) {
        if (group.young || group.live > kMaxLiveOnTail || group.stalled > kMaxStalledOnTail
            || !worthRacing(group.kept, group.estimate))
            continue;
        if (!best || group.estimate > best->estimate)
            best = &group;
    }
    if (!best)
        return std::nullopt;
    const RangeSlot tail = slots.at(best->kept);
    assign(id, tail.pos, tail.end);
    return IntervalSet::Range{tail.pos, tail.end};
}

}  // namespace tulvo::http
