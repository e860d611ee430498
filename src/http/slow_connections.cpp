#include "http/slow_connections.h"

#include <algorithm>

namespace tulvo::http {

namespace {

// Slower than this share of the others' mean speed is slow...
constexpr double slowShare = 0.3;
// ...when more than this many seconds of work are left at its own speed.
constexpr double worthSeconds = 10;
// Strikes already gathered before a slow connection may be replaced.
constexpr int32_t strikesNeeded = 5;

}  // namespace

std::optional<size_t> judgeSlowConnections(std::vector<ConnectionPace>& connections, double longTermSpeed)
{
    size_t counted = 0;
    double sum = 0;
    for (const ConnectionPace& c : connections) {
        if (c.counts) {
            ++counted;
            sum += c.speed;
        }
    }
    std::optional<size_t> chosen;
    for (size_t i = 0; i < connections.size(); ++i) {
        ConnectionPace& c = connections[i];
        bool slow = false;
        if (c.counts && !c.paused) {
            double reference = 0;
            if (counted >= 2)
                reference = (sum - c.speed) / static_cast<double>(counted - 1);
            else if (connections.size() == 1)
                reference = longTermSpeed;
            slow = c.speed < slowShare * reference
                   && static_cast<double>(c.left) > worthSeconds * std::max(1.0, c.speed);
        }
        if (!slow) {
            c.strikes = 0;
            continue;
        }
        const bool candidate = c.strikes >= strikesNeeded;
        ++c.strikes;
        if (candidate && (!chosen || c.speed < connections[*chosen].speed))
            chosen = i;
    }
    return chosen;
}

}  // namespace tulvo::http
