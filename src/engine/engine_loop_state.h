// The engine's asio state, kept out of engine.h: the event loop, the tick
// timer and the services made on first use. Private to the engine's sources.
#pragma once

#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/engine.h"

namespace tulvo {

struct Engine::Loop {
    boost::asio::io_context io;
    // Keeps run() going until stopServices, even with nothing queued.
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard{
        io.get_executor()};
    std::optional<boost::asio::steady_timer> timer{std::in_place, io};
    bool tickPending = false;
    std::unique_ptr<WorkPool> workPool;
    std::unique_ptr<StateStore> stateStore;
    std::unique_ptr<http::Client> httpClient;

    Loop();  // both where the services' types are complete
    ~Loop();
};

}  // namespace tulvo
