/*
 * Keeps byte positions as sorted ranges in a map from start to end. Searches take
 * upper_bound(start) and step back one entry, since the last range beginning at or before start
 * may still reach past it. add merges and remove splits so that stored ranges stay non-empty and
 * apart, which contains and firstGap rely on.
 */
#include "engine/interval_set.h"

#include <algorithm>

namespace tulvo {

void IntervalSet::add(int64_t start, int64_t end)
{
    if (start >= end)
        return;
    int64_t from = start;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
        auto prev = std::prev(it);
        if (prev->second >= start) {  // overlaps or touches on the left
            // Bytes arriving in order only lengthen the range before them:
            // no node is freed and made anew for each of them.
            if (it == ranges_.end() || it->first > end) {
                prev->second = std::max(prev->second, end);
                return;
            }
            // With [0,10) and [20,30) stored, add(10,20) gets here: from becomes 0, the loop
            // erases both while end grows to 30, and [0,30) goes in.
            from = prev->first;
            it = prev;
        }
    }
    while (it != ranges_.end() && it->first <= end) {
        end = std::max(end, it->second);
        it = ranges_.erase(it);
    }
    ranges_.emplace(from, end);
}

void IntervalSet::remove(int64_t start, int64_t end)
{
    if (start >= end)
        return;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin())
        it = std::prev(it);
    while (it != ranges_.end() && it->first < end) {
        const int64_t s = it->first;
        const int64_t e = it->second;
        if (e <= start) {
            ++it;
            continue;
        }
        // remove(3,5) on [0,10) puts back [0,3) and [5,10); inserting into a map leaves the
        // iterator valid.
        it = ranges_.erase(it);
        if (s < start)
            ranges_.emplace(s, start);
        if (end < e) {
            ranges_.emplace(end, e);
            break;
        }
    }
}

bool IntervalSet::contains(int64_t start, int64_t end) const
{
    if (start >= end)
        return true;
    auto it = ranges_.upper_bound(start);
    if (it == ranges_.begin())
        return false;
    // Stored ranges never touch, so a covered span lies inside a single one.
    return std::prev(it)->second >= end;
}

int64_t IntervalSet::total() const
{
    int64_t sum = 0;
    for (const auto& [s, e] : ranges_)
        sum += e - s;
    return sum;
}

int64_t IntervalSet::coveredIn(int64_t start, int64_t end) const
{
    if (start >= end)
        return 0;
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin())
        it = std::prev(it);
    int64_t sum = 0;
    for (; it != ranges_.end() && it->first < end; ++it) {
        // Negative for a range that ends before start.
        const int64_t part = std::min(it->second, end) - std::max(it->first, start);
        if (part > 0)
            sum += part;
    }
    return sum;
}

std::optional<IntervalSet::Range> IntervalSet::firstGap(int64_t start, int64_t end) const
{
    auto next = ranges_.upper_bound(start);
    if (next != ranges_.begin()) {
        auto prev = std::prev(next);
        if (prev->second > start)
            start = prev->second;
    }
    if (start >= end)
        return std::nullopt;
    // next begins past the moved start, so the gap is never empty: firstGap(5,25) over [0,10) and
    // [20,30) gives [10,20).
    return Range{start, next == ranges_.end() ? end : std::min(end, next->first)};
}

}  // namespace tulvo
