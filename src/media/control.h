// The one record a media task and its worker thread share. Flags and
// counters are atomics that either side reads without a lock; the snapshot
// is guarded by the mutex, and every state change the worker makes happens
// under it, so the task never copies half a transition.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "media/media_row.h"

namespace tulvo::media {

struct Control {
    Control() { snapshot.state = "waiting"; }

    std::atomic<uint8_t> stop{0};
    std::atomic<uint8_t> finish{0};
    std::atomic<uint8_t> done{0};  // set by the worker last of all
    std::atomic<int64_t> receivedBytes{0};
    std::atomic<int32_t> connections{0};
    std::atomic<int64_t> speedLimit{0};  // bytes per second; 0 or less: none

    std::mutex mutex;
    std::condition_variable wakeup;  // the worker sleeps on it with a time-out
    MediaRow snapshot;  // state "waiting" until the task copies its row in

    // Set the flag under the mutex and wake after unlocking, so a worker that
    // tests the flag under the mutex and then waits cannot miss the request.
    void requestStop();
    void requestFinish();
};

}  // namespace tulvo::media
