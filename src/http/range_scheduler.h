// Decides which byte range each connection of a download works on: the
// largest uncovered range first, else the far part of the range that would
// finish last (split where both sides finish together), and in the end game a
// second connection on a slow tail. Knows byte counts, connection ids and the
// speed samples it is given; nothing of HTTP, files or clocks.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "engine/interval_set.h"

namespace tulvo::http {

struct RangeSlot {
    int64_t pos = 0;           // next byte the connection will deliver
    int64_t end = 0;           // exclusive; moved down by a split, up by extend
    int64_t requestedEnd = 0;  // end the connection's request asked for
    bool started = false;      // bytes were taken in this slot
    double speed = 0;          // bytes per second, moving average of tick samples
    double observed = 0;       // seconds the speed has been observed
};

class RangeScheduler {
public:
    static constexpr int64_t openEnd = std::numeric_limits<int64_t>::max();

    struct Extension {
        bool extended = false;
        // A connection whose not yet started range was taken over; the caller cancels it.
        std::optional<uint32_t> takenOver;
    };

    // The split size comes from the min-split-size option (1M by default).
    explicit RangeScheduler(int64_t minSplitSize = 1024 * 1024) : minSplitSize(minSplitSize) {}

    // Cuts every slot's end and requested end to the length.
    void setTotal(int64_t length);
    void markReceived(const std::vector<IntervalSet::Range>& ranges);
    // Forgets the resource; the split size and the first-byte time survive.
    void reset();

    // Makes or replaces the slot of id for [start, end) (end cut to a known length).
    RangeSlot& assign(uint32_t id, int64_t start, int64_t end);
    RangeSlot* find(uint32_t id);
    const RangeSlot* find(uint32_t id) const;
    RangeSlot& at(uint32_t id) { return slots.at(id); }
    void drop(uint32_t id) { slots.erase(id); }

    bool isComplete() const;
    // Mean speed of the started, moving slots other than leaveOut (-1: none); 0 when none.
    double averageSpeed(int64_t leaveOut = -1) const;

    // The range for a new connection with this id, already assigned to it.
    std::optional<IntervalSet::Range> next(uint32_t id);
    // Takes up to n bytes at the slot's position; returns how many fitted.
    int64_t consume(uint32_t id, int64_t n);
    // Lets a connection that filled its slot run on within its request.
    Extension extend(uint32_t id);
    // Connections whose remaining range others already delivered, in id order.
    std::vector<uint32_t> coveredConnections() const;
    // The same after id consumed [start, end), looking only where that can
    // have changed the answer: at id's own slot and at slots whose remaining
    // range meets those bytes. Called for every body callback, so it skips
    // the search in the received set for every other connection.
    std::vector<uint32_t> coveredConnections(uint32_t id, int64_t start, int64_t end) const;

    void recordSpeed(uint32_t id, double sample, double seconds);
    // Time from a connection's creation to its first byte, smoothed.
    void recordFirstByte(double seconds);

    int64_t minSplitSize;
    int64_t totalLength = -1;
    IntervalSet received;
    std::map<uint32_t, RangeSlot> slots;
    double maxSpeed = 0;
    double firstByteTime = 0;
    // Most bytes a new request asks for; 0 for no limit. With a limit set,
    // running requests are never cut: a request cut short leaves the server
    // sending what the sockets hold in vain, so splits take only bytes beyond
    // a slot's request and new work goes out in pieces of at most this size.
    int64_t requestLimit = 0;
    // False while the download's speed is bound by our own limiter or a
    // server shared with other downloads: a second connection on a tail then
    // only fetches its bytes twice.
    bool mayDuplicate = true;

private:
    double speedEstimate(const RangeSlot& slot, double average) const;
    int64_t pieceSize(double estimate) const;
    std::optional<IntervalSet::Range> largestGap() const;
    std::optional<IntervalSet::Range> split(uint32_t id);
    std::optional<IntervalSet::Range> duplicateTail(uint32_t id);
    // Whether a second connection on the tail whose fastest slot is kept,
    // finishing in estimate seconds, would pay off.
    bool worthRacing(uint32_t kept, double estimate) const;
};

}  // namespace tulvo::http
