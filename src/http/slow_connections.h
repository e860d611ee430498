// Which connection of a download is so much slower than its siblings that a
// new connection would do better. Pure: the tick gathers the figures, this
// judges them, so the rule can be tested without a network.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tulvo::http {

struct ConnectionPace {
    bool counts = false;  // its range started and its speed was observed for 5 s or more
    bool paused = false;  // held back by a limit or the writer: not judged
    double speed = 0;     // bytes per second
    int64_t left = 0;     // bytes left in its range
    int32_t strikes = 0;  // consecutive judgements as slow; updated here
};

// Judges every connection once (one tick): a slow one gets a strike, any
// other loses its strikes. The result is the slowest connection that was
// already judged slow on the 5 ticks before this one. `longTermSpeed` is the
// download's slow moving average, the reference of a lone connection.
std::optional<size_t> judgeSlowConnections(std::vector<ConnectionPace>& connections, double longTermSpeed);

}  // namespace tulvo::http
