// The console readout. It only reads tasks and the engine's lists; it runs on
// the event loop (timer and listener) or on the main thread after the loop
// has returned (stop).
#include "engine/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <csignal>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/file.h"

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
    // The URI as given may carry a user name and password.
    if (!file.uris.empty())
        return redactUri(file.uris.front().uri);
    return "n/a";
}

constexpr std::string_view blankPrefix = "      |    |           |";

// Columns of the terminal on standard output; 0 when unknown.
size_t terminalWidth()
{
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

}  // namespace

namespace {

// One download's figures as readout texts; an empty text is not shown.
struct Readout {
    std::string gid, sizes, percent, connections, speed, eta, note;
};

Readout readoutOf(const Task& task)
{
    const int64_t total = task.totalLength();
    const int64_t done = task.completedLength();
    const int64_t speed = task.downloadSpeed();
    Readout r;
    r.gid = "#" + shortGid(task.gid());
    r.sizes = formatSize(done) + "/" + formatSize(total);
    if (total > 0)
        r.percent = fmt::format("{}%", done * 100 / total);
    r.connections = fmt::format("CN:{}", task.connections());
    r.speed = "DL:" + formatSize(speed);
    if (done < total && speed > 0) {
        const auto left = static_cast<uint64_t>(total - done) / static_cast<uint64_t>(speed);
        r.eta = "ETA:" + formatDuration(static_cast<int64_t>(left));
    }
    r.note = task.readoutNote();
    return r;
}

// The percentage stands in brackets right after the sizes, alone without them.
std::string compose(const Readout& r)
{
    std::string text;
    auto append = [&text](const std::string& field) {
        if (field.empty())
            return;
        if (!text.empty())
            text += ' ';
        text += field;
    };
    append(r.gid);
    append(r.sizes);
    if (!r.sizes.empty() && !r.percent.empty())
        text += "(" + r.percent + ")";
    else
        append(r.percent);
    append(r.connections);
    append(r.speed);
    append(r.eta);
    append(r.note);
    return text;
}

}  // namespace

std::string describeTask(const Task& task)
{
    return compose(readoutOf(task));
}

std::string readoutLine(const Task& task, size_t others, size_t limit)
{
    Readout r = readoutOf(task);
    std::string more = others > 0 ? fmt::format("(+{})", others) : std::string();
    auto line = [&r, &more] { return "[" + compose(r) + "]" + more; };
    // Least useful first, each field whole, so what tells how long the wait
    // is stays longest; what still does not fit is cut by the caller.
    std::string* const dropOrder[] = {&r.connections, &r.sizes, &more, &r.gid, &r.percent, &r.note, &r.eta};
    for (std::string* field : dropOrder) {
        if (limit == 0 || line().size() <= limit)
            break;
        field->clear();
    }
    return line();
}

std::string formatResults(const std::vector<ResultRow>& rows, bool full, size_t width)
{
    std::string out = "\nDownload Results:\ngid   |stat|avg speed  |";
    std::string rule;
    if (full) {
        out += "  %|path/URI\n";
        rule = "======+====+===========+===+" + std::string(51, '=');
    } else {
        out += "path/URI\n";
        rule = "======+====+===========+" + std::string(55, '=');
    }
    // Like the readout, one column short of a narrow terminal: a rule that
    // wraps is two rules.
    if (width > 1 && rule.size() > width - 1)
        rule.resize(width - 1);
    out += rule + "\n";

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
    // A download's time and bytes while active in this run. Its average
    // speed is bytes over time, so a finished download's figure stays what
    // it was when it finished, and bytes an earlier run left do not count.
    struct Activity {
        std::optional<Clock::time_point> since;  // set while active
        int64_t receivedAtStart = 0;
        Clock::duration time{};
        int64_t received = 0;
    };

    State(Engine& engine, std::ostream& out, bool isTerminal, size_t width)
        : engine(engine), out(out), timer(engine.ioContext()), isTerminal(isTerminal), width(width)
    {
        const auto& options = *engine.options();
        showReadout = options.getBool("show-console-readout") && !options.getBool("quiet");
        summaryInterval = options.getInt("summary-interval");
    }

    Engine& engine;
    std::ostream& out;
    boost::asio::steady_timer timer;
    bool isTerminal;
    size_t width;  // terminal columns; 0: no limit
    // Set when the console follows the real terminal's size changes.
    std::unique_ptr<boost::asio::signal_set> resized;
    bool showReadout = false;
    bool running = false;
    int64_t summaryInterval = 0;
    uint32_t ticks = 0;
    size_t lastLineLength = 0;
    std::map<Gid, Activity> activity;

    void begin(const Task& task, Clock::time_point now)
    {
        auto& record = activity[task.gid()];
        if (record.since)
            return;
        record.since = now;
        record.receivedAtStart = task.receivedLength();
    }

    void end(const Task& task, Clock::time_point now)
    {
        if (auto found = activity.find(task.gid()); found != activity.end())
            end(found->second, &task, now);
    }

    // The record's clock stops; what its download received meanwhile counts
    // when the engine still has the download.
    static void end(Activity& record, const Task* task, Clock::time_point now)
    {
        if (!record.since)
            return;
        record.time += now - *record.since;
        record.since.reset();
        if (task)
            record.received += std::max<int64_t>(0, task->receivedLength() - record.receivedAtStart);
    }

    // Downloads that left the active list without an event the console
    // hears (stopped back into the queue) end their active time here.
    void endInactive(const std::vector<TaskPtr>& active, Clock::time_point now)
    {
        for (auto& [gid, record] : activity) {
            if (!record.since)
                continue;
            const bool isActive = std::any_of(active.begin(), active.end(),
                                              [gid = gid](const TaskPtr& task) { return task->gid() == gid; });
            if (!isActive)
                end(record, engine.findTask(gid).get(), now);
        }
    }

    int64_t averageSpeed(Gid gid) const
    {
        const auto found = activity.find(gid);
        if (found == activity.end())
            return -1;
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(found->second.time).count();
        // Nothing fetched in this run (a torrent that only shared the data it
        // had, a download refused at once) has no speed to show.
        if (us <= 0 || found->second.received <= 0)
            return -1;
        return static_cast<int64_t>(static_cast<uint64_t>(found->second.received) * 1000000 /
                                    static_cast<uint64_t>(us));
    }

    void write(std::string_view text, bool open) { log::writeConsole(out, text, open); }

    // The readout line for the terminal's width (one column short of it, see
    // printLine); a pipe gets every field.
    std::string readout(const Task& task, size_t others) const
    {
        return readoutLine(task, others, isTerminal && width > 1 ? width - 1 : 0);
    }

    void printLine(std::string text)
    {
        if (!isTerminal) {
            write(text + "\n", false);
            return;
        }
        // One column short of the width, so the cursor never reaches the
        // margin and the terminal never wraps the line.
        if (width > 1 && text.size() > width - 1)
            text.resize(width - 1);
        // A log line ended the open line: nothing of it is left to cover.
        if (!log::consoleLineOpen())
            lastLineLength = 0;
        const size_t length = text.size();
        if (length < lastLineLength)
            text.append(std::min(lastLineLength, width > 1 ? width - 1 : lastLineLength) - length, ' ');
        lastLineLength = length;
        write("\r" + text, true);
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
        write(text, false);
        lastLineLength = 0;
    }

    void tick()
    {
        const auto active = engine.activeTasks();
        const auto now = Clock::now();
        endInactive(active, now);
        for (const auto& task : active)
            begin(*task, now);
        // A terminal rewrites the readout in place every second; a pipe or
        // file would gather a line a second, so there the periodic summary,
        // which holds the readout of every active download, is the progress.
        if (showReadout && isTerminal && !active.empty())
            printLine(readout(*active.front(), active.size() - 1));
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

    void followResize()
    {
        resized->async_wait([weak = weak_from_this()](const boost::system::error_code& ec, int) {
            if (ec)
                return;
            if (auto self = weak.lock(); self && self->running) {
                self->width = terminalWidth();
                self->followResize();
            }
        });
    }

    void onEvent(Event event, const Task& task)
    {
        if (!running)
            return;
        const auto now = Clock::now();
        switch (event) {
        case Event::Start:
            // Started again without the console hearing it stop.
            end(task, now);
            begin(task, now);
            if (showReadout)
                printLine(readout(task, 0));
            break;
        case Event::Pause:
        case Event::Stop:
        case Event::Complete:
        case Event::Error:
            end(task, now);
            break;
        default:
            break;
        }
    }

    void stop()
    {
        running = false;
        timer.cancel();
        if (resized)
            resized->cancel();
        // What is still active was active until now.
        const auto now = Clock::now();
        for (auto& [gid, record] : activity)
            if (record.since)
                end(record, engine.findTask(gid).get(), now);
        if (lastLineLength != 0 && log::consoleLineOpen())
            write("\n", false);
        lastLineLength = 0;
        const auto& options = *engine.options();
        if (options.getBool("quiet"))
            return;
        const std::string layout = options.get("download-result");
        if (layout == "hide")
            return;

        std::vector<ResultRow> rows;
        auto addRow = [&](const TaskPtr& task) {
            // A download that has every byte and was only sharing it is done.
            const bool done = task->dataComplete() && task->state() != TaskState::Error
                              && task->state() != TaskState::Removed;
            std::vector<FileEntry> files = task->files();
            const std::string dir = task->options()->get("dir");
            for (FileEntry& file : files)
                file.path = pathAsDirSpellsIt(file.path, dir);
            // A download that failed before it had its file is named by its URI.
            if (task->state() == TaskState::Error)
                for (FileEntry& file : files)
                    if (!file.path.empty() && !file.uris.empty() && !fileExists(file.path))
                        file.path.clear();
            rows.push_back({task->gid(), done ? TaskState::Complete : task->state(), averageSpeed(task->gid()),
                            std::move(files)});
        };
        for (const auto& task : engine.stoppedTasks())
            addRow(task);
        for (const auto& task : engine.activeTasks())
            addRow(task);
        for (const auto& task : engine.waitingTasks())
            addRow(task);
        if (rows.empty())
            return;
        write(formatResults(rows, layout == "full", isTerminal ? width : 0), false);
    }
};

Console::Console(Engine& engine)
    : Console(engine, std::cout, ::isatty(STDOUT_FILENO) == 1, terminalWidth())
{
    if (state_->isTerminal)
        state_->resized = std::make_unique<boost::asio::signal_set>(engine.ioContext(), SIGWINCH);
}

Console::Console(Engine& engine, std::ostream& out, bool isTerminal, size_t width)
    : state_(std::make_shared<State>(engine, out, isTerminal, width))
{
}

Console::~Console()
{
    // The listener outlives the console; make it inert.
    state_->running = false;
    state_->timer.cancel();
    if (state_->resized)
        state_->resized->cancel();
}

void Console::start()
{
    state_->engine.addListener([weak = std::weak_ptr<State>(state_)](Event event, const Task& task) {
        if (auto state = weak.lock())
            state->onEvent(event, task);
    });
    state_->running = true;
    if (state_->resized)
        state_->followResize();
    state_->tick();
}

void Console::stop()
{
    state_->stop();
}

}  // namespace tulvo
