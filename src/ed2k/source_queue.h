// Sources a download heard of and has no room to try yet, kept apart by
// where they came from (one Kad node, the servers, the link, exchanges) and
// handed out in turns, so that one origin's flood cannot push the others
// back; and the sources found unreachable lately, so that a new answer
// naming them again does not put them first in line. Both are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "ed2k/peer_file.h"
#include "ed2k/source_blame.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

// Where a source came from: the origin, and for Kad the answering node.
using SourceVia = uint64_t;
SourceVia sourceVia(SourceOrigin origin, uint32_t node = 0);

class SourceQueue {
public:
    struct Entry {
        Endpoint source;
        uint32_t clientId = 0;
        Endpoint server;
        SourceOrigin origin = originLink;
        SourceKey key;
    };
    static constexpr size_t limit = 5000;

    // False when the queue is full or already holds the source.
    bool push(SourceVia via, Entry entry);
    // The next source in turn among the origins `allowed` accepts.
    std::optional<std::pair<SourceVia, Entry>> take(const std::function<bool(SourceVia)>& allowed);
    bool empty() const { return queued_.empty(); }
    size_t size() const { return queued_.size(); }
    void clear();

private:
    std::map<SourceVia, std::deque<Entry>> byVia_;
    std::set<SourceKey> queued_;
    std::optional<SourceVia> lastTurn_;
};

// The latest sources that could not be reached, oldest forgotten first.
class UnreachableSources {
public:
    static constexpr size_t limit = 20000;

    void add(const SourceKey& key);
    bool contains(const SourceKey& key) const { return keys_.contains(key); }
    void clear();

private:
    std::set<SourceKey> keys_;
    std::deque<SourceKey> order_;
};

}  // namespace tulvo::ed2k
