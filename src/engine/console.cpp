// The console readout. It only reads tasks and the engine's lists; it runs on
// the event loop (timer and listener) or on the main thread after the loop
// has returned (stop).
#include "engine/console.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/options.h"
#include "core/text.h"
#include "engine/engine.h"

namespace tulvo {
namespace {

using Clock = std::chrono::steady_clock;

struct StatusText {
    std::string_view status;
    std::string_view legend;
};

// In legend order.
constexpr StatusText statusTexts[] = {
    {"OK", "(OK):download completed."},
    {"ERR", "(ERR):error occurred."},
    {"INPR", "(INPR):download in-progress."},
    {"RM", "(RM):download removed."},
};

size_t statusIndex(TaskState state)
{
    switch (state) {
    case TaskState::Complete:
        return 0;
    case TaskState::Error:
        return 1;
    case TaskState::Removed:
        return 3;
    default:
        return 2;
    }
}

std::string shortGid(Gid gid)
{
    return formatGid(gid).substr(0, 6);
}

std::string describePath(const FileEntry& file)
{
    if (!file.path.empty())
        return file.path;
    if (!file.uris.empty())
        return file.uris.front().uri;
    return "n/a";
}

constexpr std::string_view blankPrefix = "      |    |           |";

}  // namespace

std::string describeTask(const Task& task)
{
    const int64_t total = task.totalLength();
    const int64_t done = task.completedLength();
    const int64_t speed = task.downloadSpeed();
    std::string text = fmt::format("#{} {}/{}", shortGid(task.gid()), formatSize(done), formatSize(total));
    if (total > 0)
        text += fmt::format("({}%)", done * 100 / total);
    text += fmt::format(" CN:{} DL:{}", task.connections(), formatSize(speed));
    if (done < total && speed > 0) {
        const auto left = static_cast<uint64_t>(total - done) / static_cast<uint64_t>(speed);
        text += " ETA:" + formatDuration(static_cast<int64_t>(left));
    }
    return text;
}

std::string formatResults(const std::vector<ResultRow>& rows, bool full)
{
    std::string out = "\nDownload Results:\ngid   |stat|avg speed  |";
    if (full)
        out += "  %|path/URI\n======+====+===========+===+" + std::string(51, '=');
    else
        out += "path/URI\n======+====+===========+" + std::string(55, '=');
    out += "\n";

    bool occurred[std::size(statusTexts)] = {};
    for (const auto& row : rows) {
        const size_t status = statusIndex(row.state);
        occurred[status] = true;
        const std::string speed =
            row.averageSpeed < 0 ? std::string("n/a") : formatSize(row.averageSpeed) + "/s";
        const std::string prefix =
            fmt::format("{}|{:<4}|{:>11}|", shortGid(row.gid), statusTexts[status].status, speed);

        std::vector<const FileEntry*> selected;
        for (const auto& file : row.files)
            if (file.selected)
                selected.push_back(&file);

        if (!full) {
            out += prefix;
            if (selected.empty()) {
                out += "n/a";
            } else {
                out += describePath(*selected.front());
                if (selected.size() >= 2)
                    out += fmt::format(" ({}more)", selected.size() - 1);
            }
            out += "\n";
            continue;
        }
        if (selected.empty()) {
            out += prefix + "  -|n/a\n";
            continue;
        }
        for (size_t i = 0; i < selected.size(); ++i) {
            const FileEntry& file = *selected[i];
            out += i == 0 ? prefix : std::string(blankPrefix);
            if (file.length <= 0)
                out += "  -|";
            else
                out += fmt::format("{:>3}|", file.completedLength * 100 / file.length);
            out += describePath(file) + "\n";
        }
    }

    out += "\nStatus Legend:\n";
    for (size_t i = 0; i < std::size(statusTexts); ++i)
        if (occurred[i])
            out += std::string(statusTexts[i].legend) + "\n";
    return out;
}

struct Console::State : std::enable_shared_from_this<Console::State> {
    struct StartRecord {
        Clock::time_point time;
        int64_t completedLength = 0;
    };

    State(Engine& engine, std::ostream& out, bool isTerminal)
        : engine(engine), out(out), timer(engine.ioContext()), isTerminal(isTerminal)
    {
        const auto& options = *engine.options();
        showReadout = options.getBool("show-console-readout") && !options.getBool("quiet");
        summaryInterval = options.getInt("summary-interval");
    }

    Engine& engine;
    std::ostream& out;
    boost::asio::steady_timer timer;
    bool isTerminal;
    bool showReadout = false;
    bool running = false;
    int64_t summaryInterval = 0;
    uint32_t ticks = 0;
    size_t lastLineLength = 0;
    std::map<Gid, StartRecord> started;

    void record(const Task& task, Clock::time_point now)
    {
        started.try_emplace(task.gid(), StartRecord{now, task.completedLength()});
    }

    void printLine(std::string text)
    {
        if (isTerminal) {
            const size_t length = text.size();
            if (length < lastLineLength)
                text.append(lastLineLength - length, ' ');
            lastLineLength = length;
            out << '\r' << text;
        } else {
            out << text << '\n';
        }
        out.flush();
    }

    void printSummary(const std::vector<TaskPtr>& active)
    {
        if (active.empty())
            return;
        std::string text = "\n *** Download Progress Summary ***\n";
        for (const auto& task : active) {
            text += "[" + describeTask(*task) + "]\n";
            for (const auto& file : task->files())
                if (!file.path.empty())
                    text += "FILE: " + file.path + "\n";
        }
        out << text;
        out.flush();
        lastLineLength = 0;
    }

    void tick()
    {
        const auto active = engine.activeTasks();
        const auto now = Clock::now();
        for (const auto& task : active)
            record(*task, now);
        if (showReadout && !active.empty()) {
            std::string line = "[" + describeTask(*active.front()) + "]";
            if (active.size() >= 2)
                line += fmt::format("(+{})", active.size() - 1);
            printLine(std::move(line));
        }
        if (summaryInterval > 0) {
            ++ticks;
            if (ticks % summaryInterval == 0 && !engine.options()->getBool("quiet"))
                printSummary(active);
        }
        timer.expires_after(std::chrono::seconds(1));
        timer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
            if (ec)
                return;
            if (auto self = weak.lock(); self && self->running)
                self->tick();
        });
    }

    void onEvent(Event event, const Task& task)
    {
        if (!running || event != Event::Start)
            return;
        record(task, Clock::now());
        if (showReadout)
            printLine("[" + describeTask(task) + "]");
    }

    void stop()
    {
        running = false;
        timer.cancel();
        if (lastLineLength != 0) {
            out << '\n';
            out.flush();
            lastLineLength = 0;
        }
        const auto& options = *engine.options();
        if (options.getBool("quiet"))
            return;
        const std::string layout = options.get("download-result");
        if (layout == "hide")
            return;

        std::vector<ResultRow> rows;
        const auto now = Clock::now();
        auto addRow = [&](const TaskPtr& task) {
            ResultRow row{task->gid(), task->state(), -1, task->files()};
            const auto found = started.find(task->gid());
            if (found != started.end()) {
                const auto elapsed = now - found->second.time;
                if (elapsed >= std::chrono::milliseconds(1)) {
                    const auto gained =
                        std::max<int64_t>(0, task->completedLength() - found->second.completedLength);
                    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
                    row.averageSpeed = static_cast<int64_t>(static_cast<uint64_t>(gained) * 1000 /
                                                            static_cast<uint64_t>(ms));
                }
            }
            rows.push_back(std::move(row));
        };
        for (const auto& task : engine.stoppedTasks())
            addRow(task);
        for (const auto& task : engine.activeTasks())
            addRow(task);
        for (const auto& task : engine.waitingTasks())
            addRow(task);
        if (rows.empty())
            return;
        out << formatResults(rows, layout == "full");
        out.flush();
    }
};

Console::Console(Engine& engine) : Console(engine, std::cout, ::isatty(STDOUT_FILENO) == 1) {}

Console::Console(Engine& engine, std::ostream& out, bool isTerminal)
    : state_(std::make_shared<State>(engine, out, isTerminal))
{
}

Console::~Console()
{
    // The listener outlives the console; make it inert.
    state_->running = false;
    state_->timer.cancel();
}

void Console::start()
{
    state_->engine.addListener([weak = std::weak_ptr<State>(state_)](Event event, const Task& task) {
        if (auto state = weak.lock())
            state->onEvent(event, task);
    });
    state_->running = true;
    state_->tick();
}

void Console::stop()
{
    state_->stop();
}

}  // namespace tulvo
