/*
 * Holds waiting sources in one line per origin and serves the lines in rotation, while queued_
 * keeps a source from waiting twice across all of them. UnreachableSources pairs a set for lookup
 * with a deque for age.
 */
#include "ed2k/source_queue.h"

#include <utility>

namespace tulvo::ed2k {

SourceVia sourceVia(SourceOrigin origin, uint32_t node)
{
    // Widened before the shift: origin 2 with node 5 gives 0x200000005, so keys sort by origin,
    // then node.
    return static_cast<SourceVia>(origin) << 32 | node;
}

bool SourceQueue::push(SourceVia via, Entry entry)
{
    // The limit is tested first, so a refused source leaves no key behind.
    if (queued_.size() >= limit || !queued_.insert(entry.key).second)
        return false;
    byVia_[via].push_back(std::move(entry));
    return true;
}

std::optional<std::pair<SourceVia, SourceQueue::Entry>> SourceQueue::take(
    const std::function<bool(SourceVia)>& allowed)
{
    if (byVia_.empty())
        return std::nullopt;
    // Start after the origin whose turn was last, wrapping around once.
    auto start = lastTurn_ ? byVia_.upper_bound(*lastTurn_) : byVia_.begin();
    for (size_t seen = 0; seen < byVia_.size(); ++seen) {
        if (start == byVia_.end())
            start = byVia_.begin();
        auto it = start++;
        if (!allowed(it->first))
            continue;
        std::pair<SourceVia, Entry> out{it->first, std::move(it->second.front())};
        it->second.pop_front();
        // Empty lines are removed, which keeps front() above valid.
        if (it->second.empty())
            byVia_.erase(it);
        queued_.erase(out.second.key);
        lastTurn_ = out.first;
        return out;
    }
    return std::nullopt;
}

void SourceQueue::clear()
{
    byVia_.clear();
    queued_.clear();
    lastTurn_.reset();
}

void UnreachableSources::add(const SourceKey& key)
{
    // Adding a known source again does not renew its age.
    if (!keys_.insert(key).second)
        return;
    order_.push_back(key);
    if (order_.size() > limit) {
        keys_.erase(order_.front());
        order_.pop_front();
    }
}

void UnreachableSources::clear()
{
    keys_.clear();
    order_.clear();
}

}  // namespace tulvo::ed2k
