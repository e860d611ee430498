// A set of byte positions kept as merged half-open ranges [start, end):
// downloads track with it the bytes received, written or asked for. A plain
// value: copy it to ask "what if".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace tulvo {

class IntervalSet {
public:
    using Range = std::pair<int64_t, int64_t>;
    using Map = std::map<int64_t, int64_t>;  // start -> end; never empty, overlapping or touching

    // Empty or reversed ranges change nothing.
    void add(int64_t start, int64_t end);
    void remove(int64_t start, int64_t end);

    // True for an empty range, even on an empty set.
    bool contains(int64_t start, int64_t end) const;
    int64_t total() const;
    int64_t coveredIn(int64_t start, int64_t end) const;
    // The first uncovered range inside [start, end).
    std::optional<Range> firstGap(int64_t start, int64_t end) const;

    bool empty() const { return ranges_.empty(); }
    void clear() { ranges_.clear(); }
    // Number of stored (merged) ranges.
    size_t size() const { return ranges_.size(); }
    Map::const_iterator begin() const { return ranges_.begin(); }
    Map::const_iterator end() const { return ranges_.end(); }

    friend bool operator==(const IntervalSet&, const IntervalSet&) = default;

private:
    Map ranges_;
};

}  // namespace tulvo
