// A download kind for tests only: scripted length, speed, result and stop,
// recording every call the engine makes into it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/options.h"
#include "engine/engine.h"
#include "engine/task.h"

namespace tulvo::test {

class TestTask : public Task {
public:
    enum class OnStart {
        Run,  // stays active until the test finishes it
        Complete,  // completes inside start
        Fail,  // fails inside start (code 3)
        ThrowError,  // start throws Error 16
        ThrowOther,  // start throws std::runtime_error
    };

    struct Script {
        int64_t length = 1000;
        int64_t completed = 0;
        int64_t speed = 0;
        OnStart onStart = OnStart::Run;
        bool countsAsActive = true;
        bool asyncStop = false;  // keep done until finishStop()
        std::vector<std::string> uris = {"http://127.0.0.1/file"};
        std::vector<FileEntry> files;
        bool movable = false;  // planMove moves every file by name into the directory
        // Runs inside start, before the scripted result.
        std::function<void(TestTask&)> duringStart;
    };

    TestTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, Script script);

    void start() override;
    void stop(bool force, std::function<void()> done) override;
    int64_t totalLength() const override { return script_.length; }
    int64_t completedLength() const override { return script_.completed; }
    int64_t downloadSpeed() const override { return script_.speed; }
    int64_t uploadSpeed() const override { return script_.speed / 2; }
    int32_t connections() const override { return 3; }
    std::vector<FileEntry> files() const override;
    std::vector<std::string> uris() const override { return script_.uris; }
    void saveResume() override { calls.push_back("saveResume"); }
    void loadResume() override { calls.push_back("loadResume"); }
    void dropResume() override { calls.push_back("dropResume"); }
    void optionChanged(std::string_view name) override { calls.push_back("optionChanged " + std::string(name)); }
    bool countsAsActive() const override { return script_.countsAsActive; }
    std::optional<MovePlan> planMove(const std::string& dir) const override;

    // Calls every kept stop completion, oldest first (a well-behaved task
    // would call only the latest; the engine must act once either way).
    void finishStop();
    bool stopPending() const { return !pendingStops_.empty(); }

    Script& script() { return script_; }

    // Every engine call, in order ("start", "stop", "stop force", ...).
    mutable std::vector<std::string> calls;

private:
    Script script_;
    std::vector<std::function<void()>> pendingStops_;
};

// A task whose own option set has the engine's global set as parent.
std::shared_ptr<TestTask> makeTestTask(Engine& engine, Gid gid, TestTask::Script script = {},
                                       const OptionPairs& own = {});

}  // namespace tulvo::test
