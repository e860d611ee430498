/*
 * Plays a download from a script: start and stop log the call and then act as scripted. With
 * asyncStop, a completion is kept until finishStop runs it, so a test can look at the engine in
 * between. The file list and the move plan come from the script as well.
 */
#include "test_task.h"

#include <stdexcept>

#include "core/error.h"

namespace tulvo::test {

TestTask::TestTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, Script script)
    : Task(engine, gid, std::move(options)), script_(std::move(script))
{
}

void TestTask::start()
{
    calls.push_back("start");
    if (script_.duringStart)
        script_.duringStart(*this);
    switch (script_.onStart) {
    case OnStart::Run:
        break;
    case OnStart::Complete:
        complete();
        break;
    case OnStart::Fail:
        fail(ErrorCode::NotFound, "Resource not found");
        break;
    case OnStart::ThrowError:
        throwError(ErrorCode::CannotOpen, "Cannot open {}", "/nowhere");
    case OnStart::ThrowOther:
        throw std::runtime_error("scripted failure");
    }
}

void TestTask::stop(bool force, std::function<void()> done)
{
    calls.push_back(force ? "stop force" : "stop");
    if (script_.asyncStop) {
        pendingStops_.push_back(std::move(done));
        return;
    }
    done();
}

void TestTask::finishStop()
{
    // Emptied before the calls, so a completion that leads to another stop adds to a fresh list,
    // not the one being walked.
    auto pending = std::move(pendingStops_);
    pendingStops_.clear();
    for (auto& done : pending)
        done();
}

std::vector<FileEntry> TestTask::files() const
{
    calls.push_back("files");
    return script_.files;
}

std::optional<MovePlan> TestTask::planMove(const std::string& dir) const
{
    if (!script_.movable)
        return std::nullopt;
    MovePlan plan;
    // The name keeps its slash: "/downloads/a.bin" moved to "/new" gives "/new/a.bin". A path
    // without a slash would make substr throw.
    for (const auto& f : script_.files)
        plan.emplace_back(f.path, dir + f.path.substr(f.path.rfind('/')));
    return plan;
}

std::shared_ptr<TestTask> makeTestTask(Engine& engine, Gid gid, TestTask::Script script, const OptionPairs& own)
{
    auto options = std::make_shared<Options>(engine.options());
    options->apply(own);
    return std::make_shared<TestTask>(engine, gid, std::move(options), std::move(script));
}

}  // namespace tulvo::test
