/*
 * Records who sent each byte range of a part and turns failed and verified parts into verdicts on
 * sources. noteSent builds the ranges and takeSent hands them over. After a failure, failed counts
 * the senders as suspects and failedDigests completes the kept copy; after a success, verified
 * picks the ranges to compare and proved settles them. attempts_ carries the failed copies between
 * these steps, while solo_ limits a failed part to one owner and makes judge hold back verdicts on
 * shared failures. liars_ only grows.
 */
#include "ed2k/source_blame.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "ed2k/wire.h"

namespace tulvo::ed2k {

namespace {

// Ranges kept per part before its senders are forgotten: only senders taking
// turns within the same bytes make more, and they are then blamed by nobody.
constexpr size_t kRangesPerPart = 4096;

}  // namespace

std::string describeSource(const SourceKey& key)
{
    if (key.address == 0)
        return "low ID " + std::to_string(key.lowId);
    return formatIpv4(key.address) + ":" + std::to_string(key.port);
}

// Drops only what is keyed by part number; suspects_ and liars_ stay, so a source once named
// remains a liar after a reset.
void SourceBlame::reset(uint64_t partCount)
{
    sent_.assign(partCount, {});
    attempts_.clear();
    solo_.clear();
}

// Keeps the part's ranges sorted and free of overlap by cutting the new range out of the old ones.
// With A holding [0, 100), a write of [40, 60) by B leaves A [0, 40), B [40, 60), A [60, 100).
// Empty ranges and unknown parts are ignored.
void SourceBlame::noteSent(uint64_t part, int64_t begin, int64_t end, const SourceKey& sender)
{
    if (part >= sent_.size() || begin >= end)
        return;
    std::vector<Sent>& list = sent_[part];
    // Bytes mostly come in order: they extend the last range or follow it.
    if (list.empty() || list.back().range.second <= begin) {
        if (!list.empty() && list.back().range.second == begin && list.back().sender == sender)
            list.back().range.second = end;
        else
            list.push_back(Sent{{begin, end}, sender});
    } else {
        std::vector<Sent> out;
        // The list grows by two at most, when the new range falls inside an old one and splits it.
        out.reserve(list.size() + 2);
        bool placed = false;
        for (const Sent& s : list) {
            if (s.range.second <= begin) {
                out.push_back(s);
                continue;
            }
            // The new range goes in just before the first old one that lies past it, which keeps
            // the order; placed stops it from going in twice.
            if (s.range.first >= end) {
                if (!placed)
                    out.push_back(Sent{{begin, end}, sender});
                placed = true;
                out.push_back(s);
                continue;
            }
            if (s.range.first < begin)
                out.push_back(Sent{{s.range.first, begin}, s.sender});
            if (!placed)
                out.push_back(Sent{{begin, end}, sender});
            placed = true;
            if (s.range.second > end)
                out.push_back(Sent{{end, s.range.second}, s.sender});
        }
        if (!placed)
            out.push_back(Sent{{begin, end}, sender});
        list.clear();
        // Cutting can leave touching ranges of one sender, for instance when a source sends again
        // a middle piece of its own range; they are joined here.
        for (Sent& s : out) {
            if (!list.empty() && list.back().sender == s.sender && list.back().range.second == s.range.first)
                list.back().range.second = s.range.second;
            else
                list.push_back(s);
        }
    }
    if (list.size() > kRangesPerPart) {
        // The one range left has the empty key as its sender, which failed counts as unknown:
        // nobody is blamed, and no sender passes as the only one.
        const Range whole{list.front().range.first, list.back().range.second};
        list.assign(1, Sent{whole, SourceKey{}});
    }
}

std::vector<SourceBlame::Sent> SourceBlame::takeSent(uint64_t part)
{
    if (part >= sent_.size())
        return {};
    std::vector<Sent> taken = std::move(sent_[part]);
    // A moved-from vector has unspecified content, so it is cleared before new ranges are noted.
    sent_[part].clear();
    return taken;
}

// Counts one failure for each known sender, however many ranges it sent, and judges those at the
// limit. As the part is already in solo_ and its copy in attempts_, a sender with shared failures
// only is held back by awaitingRefetch; this call can name only sources that have failed alone.
std::vector<SourceBlame::Liar> SourceBlame::failed(uint64_t part, const std::vector<Sent>& sent)
{
    // emplace leaves an existing entry as it is, so an owner that took the part after refetchAlone
    // keeps it.
    solo_.emplace(part, nullptr);
    std::vector<Attempt>& kept = attempts_[part];
    kept.push_back(Attempt{sent, {}, false});
    if (kept.size() > attemptsKept)
        kept.erase(kept.begin());

    std::set<SourceKey> senders;
    bool unknown = false;
    for (const Sent& s : sent) {
        if (s.sender == SourceKey{})
            unknown = true;
        else
            senders.insert(s.sender);
    }
    // A single known sender is not alone when some bytes are of unknown origin, since those may be
    // the damaged ones.
    const bool alone = senders.size() == 1 && !unknown;
    std::vector<SourceKey> candidates;
    for (const SourceKey& key : senders) {
        if (isLiar(key))
            continue;
        Suspect& suspect = suspects_[key];
        ++suspect.failures;
        suspect.alone += alone ? 1 : 0;
        if (suspect.failures >= failureLimit)
            candidates.push_back(key);
    }
    return judge(candidates);
}

// Finds the kept copy by its exact ranges and senders, because the part may have failed again
// before the digests arrive. The first match without digests takes them; if the copy was dropped
// meanwhile, they are ignored.
void SourceBlame::failedDigests(uint64_t part, const std::vector<Sent>& sent, const std::vector<std::string>& digests)
{
    auto found = attempts_.find(part);
    if (found == attempts_.end() || digests.size() != sent.size())
        return;
    for (Attempt& attempt : found->second) {
        if (attempt.digests.empty() && attempt.sent.size() == sent.size() &&
            std::equal(attempt.sent.begin(), attempt.sent.end(), sent.begin(), [](const Sent& a, const Sent& b) {
                return a.range == b.range && a.sender == b.sender;
            })) {
            attempt.digests = digests;
            return;
        }
    }
}

// Names the candidates one by one. Each must already have an entry in suspects_, as the sort reads
// it through operator[], which would otherwise add one.
std::vector<SourceBlame::Liar> SourceBlame::judge(const std::vector<SourceKey>& candidates)
{
    // Whoever sent failures alone goes first: naming it explains the failures
    // it shared, which then no longer count against the others.
    std::vector<SourceKey> order = candidates;
    std::stable_sort(order.begin(), order.end(), [this](const SourceKey& a, const SourceKey& b) {
        const Suspect& x = suspects_[a];
        const Suspect& y = suspects_[b];
        return std::tie(x.alone, x.failures) > std::tie(y.alone, y.failures);
    });
    std::vector<Liar> named;
    for (const SourceKey& key : order) {
        auto found = suspects_.find(key);
        // Checked again for each candidate, because naming an earlier one may have taken shared
        // failures off this one and put it below the limit.
        if (isLiar(key) || found == suspects_.end() || found->second.failures < failureLimit)
            continue;
        // Failures it shared are judged once the parts are fetched again from
        // one source: that copy fails alone or proves who lied, and an honest
        // co-sender is not shut out meanwhile.
        if (found->second.alone == 0 && awaitingRefetch(key))
            continue;
        const Suspect suspect = found->second;
        // name erases the entry that found points to, so found must not be used after this call.
        // The test is >= because failures can be lowered while alone keeps its value.
        name(key,
             suspect.alone >= suspect.failures ? fmt::format("alone sent {} parts", suspect.failures)
                                               : fmt::format("took part in {} parts", suspect.failures),
             named);
    }
    return named;
}

// Makes the source a liar and takes the failures it explains off its co-senders. If A and B shared
// two failed copies and A is named, B drops from 2 failures to 0.
void SourceBlame::name(const SourceKey& key, std::string reason, std::vector<Liar>& out)
{
    liars_.insert(key);
    // key must not refer into suspects_: its entry ends here, and key is still read below.
    suspects_.erase(key);
    for (auto& [part, attempts] : attempts_) {
        for (Attempt& attempt : attempts) {
            const bool involved = std::any_of(attempt.sent.begin(), attempt.sent.end(),
                                              [&](const Sent& s) { return s.sender == key; });
            if (!involved || attempt.explained)
                continue;
            // Each failed copy is explained once, so a second liar in it does not lower the
            // others' counts again.
            attempt.explained = true;
            std::set<SourceKey> others;
            for (const Sent& s : attempt.sent)
                if (s.sender != key)
                    others.insert(s.sender);
            for (const SourceKey& other : others) {
                auto suspect = suspects_.find(other);
                if (suspect != suspects_.end() && suspect->second.failures > 0)
                    --suspect->second.failures;
            }
        }
    }
    out.push_back(Liar{key, std::move(reason)});
}

// Opens the part to all sources again and returns the sorted, distinct ranges whose digests are
// needed from the good copy. The failed copies stay in attempts_ until proved is called with those
// digests.
std::vector<SourceBlame::Range> SourceBlame::verified(uint64_t part, const std::vector<Sent>& sent)
{
    solo_.erase(part);
    // Helping a part verify clears a sender of the failures it shared, where
    // another may have lied; a failure it sent alone stays against it, or a
    // source that damages one part and serves the others right would be
    // cleared each time another part verifies first.
    for (const Sent& s : sent) {
        auto suspect = suspects_.find(s.sender);
        if (suspect == suspects_.end())
            continue;
        // With 3 failures, 1 of them alone, a sender goes back to 1. Several ranges of one sender
        // do no harm, as repeating this changes nothing.
        suspect->second.failures = suspect->second.alone;
        if (suspect->second.failures == 0)
            suspects_.erase(suspect);
    }
    std::vector<Range> ranges;
    auto found = attempts_.find(part);
    if (found == attempts_.end())
        return ranges;
    // Only copies that have digests can be compared, and ranges of unknown senders or known liars
    // would prove nothing new.
    for (const Attempt& attempt : found->second)
        if (!attempt.digests.empty())
            for (const Sent& s : attempt.sent)
                if (s.sender != SourceKey{} && !isLiar(s.sender))
                    ranges.push_back(s.range);
    std::sort(ranges.begin(), ranges.end());
    ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
    if (ranges.empty())
        attempts_.erase(found);
    return ranges;
}

// Compares each failed copy with the verified part range by range, names the senders that differ,
// then judges the remaining suspects, for whom this part no longer awaits a refetch. digests must
// match ranges one to one; otherwise the failed copies are dropped without a verdict.
std::vector<SourceBlame::Liar> SourceBlame::proved(uint64_t part, const std::vector<Range>& ranges,
                                                    const std::vector<std::string>& digests,
                                                    const std::vector<Sent>& sent)
{
    auto found = attempts_.find(part);
    if (found == attempts_.end())
        return {};
    std::vector<Attempt> attempts = std::move(found->second);
    // Taken out before anyone is named, so name does not walk these copies; the loop below lowers
    // the counts for them instead.
    attempts_.erase(found);
    if (digests.size() != ranges.size())
        return {};
    std::map<Range, std::string> good;
    for (size_t i = 0; i < ranges.size(); ++i)
        good.emplace(ranges[i], digests[i]);
    std::map<SourceKey, int64_t> wrongBytes;
    for (const Attempt& attempt : attempts) {
        std::set<SourceKey> right;
        for (size_t i = 0; i < attempt.sent.size() && i < attempt.digests.size(); ++i) {
            const Sent& s = attempt.sent[i];
            auto verifiedDigest = good.find(s.range);
            if (s.sender == SourceKey{} || verifiedDigest == good.end())
                continue;
            // One digest covers a whole range, so a single wrong byte counts the full range. Wrong
            // ranges [0, 100) and [200, 250) add up to 150 bytes.
            if (verifiedDigest->second != attempt.digests[i])
                wrongBytes[s.sender] += s.range.second - s.range.first;
            else
                right.insert(s.sender);
        }
        // A sender whose every byte of the failed copy was right is not
        // behind that failure.
        for (const SourceKey& key : right) {
            // A source with a wrong range in this copy or an earlier one gets no failure taken
            // off.
            auto suspect = suspects_.find(key);
            if (!wrongBytes.count(key) && suspect != suspects_.end() && suspect->second.failures > 0)
                --suspect->second.failures;
        }
    }
    std::set<SourceKey> helped;
    for (const Sent& s : sent)
        helped.insert(s.sender);
    std::vector<Liar> named;
    for (const auto& [key, bytes] : wrongBytes)
        if (!isLiar(key) && !helped.count(key))
            name(key, fmt::format("sent {} bytes of part {}", bytes, part), named);
    for (Liar& liar : judgeAll())
        named.push_back(std::move(liar));
    return named;
}

// True while a part in solo_ still has a kept copy with bytes from this source. verified ends the
// wait by removing the part from solo_.
bool SourceBlame::awaitingRefetch(const SourceKey& key) const
{
    for (const auto& [part, owner] : solo_) {
        auto found = attempts_.find(part);
        if (found == attempts_.end())
            continue;
        for (const Attempt& attempt : found->second)
            for (const Sent& s : attempt.sent)
                if (s.sender == key)
                    return true;
    }
    return false;
}

std::vector<SourceBlame::Liar> SourceBlame::judgeAll()
{
    // Collected first, because judge erases entries of suspects_ as it names sources.
    std::vector<SourceKey> candidates;
    for (const auto& [key, suspect] : suspects_)
        if (suspect.failures >= failureLimit)
            candidates.push_back(key);
    return judge(candidates);
}

void SourceBlame::refetchAlone(uint64_t part)
{
    solo_.emplace(part, nullptr);
}

// Parts outside solo_ are open to everyone; a part in it is open until an owner is set, then to
// that owner only. The pointer is compared and never dereferenced.
bool SourceBlame::mayTake(uint64_t part, const void* owner) const
{
    auto found = solo_.find(part);
    return found == solo_.end() || found->second == nullptr || found->second == owner;
}

// The first owner keeps the part; later calls, and calls for parts not in solo_, change nothing.
void SourceBlame::took(uint64_t part, const void* owner)
{
    auto found = solo_.find(part);
    if (found != solo_.end() && found->second == nullptr)
        found->second = owner;
}

// The parts stay in solo_ without an owner, so the next source to take one again has it alone.
void SourceBlame::released(const void* owner)
{
    for (auto& [part, holder] : solo_)
        if (holder == owner)
            holder = nullptr;
}

// Gives 0 for a named liar too, as name erased its entry; isLiar has to be asked separately.
uint32_t SourceBlame::suspicion(const SourceKey& key) const
{
    auto found = suspects_.find(key);
    return found == suspects_.end() ? 0 : found->second.failures;
}

}  // namespace tulvo::ed2k
