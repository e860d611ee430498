// Running an event loop, or waiting on another thread, until something has
// happened: tests wait on events, never on sleeps, with a bound that only a
// hang reaches.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include <boost/asio/io_context.hpp>

namespace tulvo::test {

// Runs the loop's handlers until done holds; false when the bound passes
// first. A loop that ran out of work is restarted, so it waits in slices for
// work that another thread or a socket brings.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::seconds bound = std::chrono::seconds(120),
                     std::chrono::milliseconds slice = std::chrono::milliseconds(50))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        io.restart();
        io.run_one_for(slice);
    }
    return true;
}

// Waits until done holds, for a condition that another thread brings
// about; false when the bound passes first.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound = std::chrono::seconds(120))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // polling with a bound, not timing
    }
    return true;
}

}  // namespace tulvo::test
