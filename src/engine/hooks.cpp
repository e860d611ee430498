// The hook listener. Commands are started detached without a shell (the
// arguments go to the program as they are), so a file name from a server can
// never become part of a command line.
#include "engine/hooks.h"

#include <string>
#include <vector>

#include "core/gid.h"
#include "core/log.h"
#include "core/options.h"
#include "core/process.h"
#include "engine/engine.h"
#include "engine/task.h"

namespace tulvo {
namespace {

struct HookRow {
    Event event;
    std::string_view first;  // empty: none
    bool thenStop;  // on-download-stop runs after the first command
};

constexpr HookRow hookTable[] = {
    {Event::Start, "on-download-start", false},
    {Event::Pause, "on-download-pause", false},
    {Event::Stop, "", true},
    {Event::Complete, "on-download-complete", true},
    {Event::Error, "on-download-error", true},
    {Event::BtComplete, "on-bt-download-complete", false},
};

constexpr std::string_view stopOption = "on-download-stop";

}  // namespace

void runHook(Engine& engine, std::string_view optionName, const Task& task)
{
    const std::string program = engine.options()->get(optionName);
    if (program.empty())
        return;
    const auto files = task.files();
    std::vector<std::string> arguments{
        formatGid(task.gid()),
        std::to_string(files.size()),
        files.empty() ? std::string() : files.front().path,
    };
    if (!spawnProcess(program, arguments))
        log::warn("Could not run {} command {}", optionName, program);
}

void installHooks(Engine& engine)
{
    engine.addListener([&engine](Event event, const Task& task) {
        for (const auto& row : hookTable) {
            if (row.event != event)
                continue;
            if (!row.first.empty())
                runHook(engine, row.first, task);
            if (row.thenStop)
                runHook(engine, stopOption, task);
        }
    });
}

}  // namespace tulvo
