// A small engine bench for tests: a global option set, an engine, two
// listeners that log every event, and helpers to add scripted tasks, run
// the loop until nothing is ready and run the engine to its end.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/options.h"
#include "engine/engine.h"
#include "test_task.h"

namespace tulvo::test {

struct Bench {
    explicit Bench(const OptionPairs& globals = {})
        : global(std::make_shared<Options>())
    {
        // Without RPC the engine ends itself when idle; most cases keep it up.
        global->set("enable-rpc", "true");
        global->apply(globals);
        engine = std::make_unique<Engine>(global);
        for (const char* who : {"A", "B"})
            engine->addListener([this, who](Event event, const Task& task) {
                log.push_back(std::string(who) + " " + eventText(event) + " " + std::to_string(task.gid()));
            });
    }

    static std::string eventText(Event event)
    {
        static const char* const names[] = {"start", "pause", "stop", "complete", "error", "btcomplete"};
        return names[static_cast<int>(event)];
    }

    std::shared_ptr<TestTask> add(Gid gid, TestTask::Script script = {}, const OptionPairs& own = {},
                                  std::optional<size_t> position = std::nullopt)
    {
        auto task = makeTestTask(*engine, gid, std::move(script), own);
        tasks[gid] = task;
        engine->add(task, position);
        return task;
    }

    // Runs the engine until it ends itself. A run that outlasts the bound
    // fails the test and is stopped: a fault fails the test, it does not
    // hang the suite.
    ErrorCode run(std::chrono::seconds bound = std::chrono::seconds(120))
    {
        auto& io = engine->ioContext();
        boost::asio::steady_timer guard(io, bound);
        guard.async_wait([&io, bound](const boost::system::error_code& ec) {
            if (ec)
                return;
            ADD_FAILURE() << "the engine still ran after " << bound.count() << " s";
            io.stop();
        });
        return engine->run();
    }

    // Runs every ready handler; the engine's own work is all posted.
    void drain()
    {
        auto& io = engine->ioContext();
        while (!io.stopped() && io.poll() > 0) {
        }
    }

    // The events as listener A saw them, after checking that B saw the same
    // ones, each right after A.
    std::vector<std::string> events()
    {
        std::vector<std::string> seen;
        for (size_t i = 0; i < log.size(); ++i) {
            bool fromA = log[i].rfind("A ", 0) == 0;
            bool pairOk = fromA && i + 1 < log.size() && log[i + 1] == "B " + log[i].substr(2);
            if (!pairOk)
                return {"listener order broken at " + log[i]};
            seen.push_back(log[i].substr(2));
            ++i;
        }
        log.clear();
        return seen;
    }

    // "active=[1] waiting=[2 3p] stopped=[4e 5c 6r]"
    std::string lists() const
    {
        auto mark = [](const Task& t) {
            switch (t.state()) {
            case TaskState::Paused: return "p";
            case TaskState::Complete: return "c";
            case TaskState::Error: return "e";
            case TaskState::Removed: return "r";
            case TaskState::Active: return "";
            case TaskState::Waiting: return "";
            }
            return "?";
        };
        auto show = [&](const auto& list) {
            std::string text;
            for (const auto& t : list)
                text += (text.empty() ? "" : " ") + std::to_string(t->gid()) + mark(*t);
            return "[" + text + "]";
        };
        return "active=" + show(engine->activeTasks()) + " waiting=" + show(engine->waitingTasks()) +
               " stopped=" + show(engine->stoppedTasks());
    }

    std::shared_ptr<Options> global;
    std::unique_ptr<Engine> engine;
    std::vector<std::string> log;
    std::map<Gid, std::shared_ptr<TestTask>> tasks;
};

}  // namespace tulvo::test
