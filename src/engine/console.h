// The user-facing progress on standard output: a one-line readout of the
// active downloads every second on a terminal (elsewhere once per start), a
// periodic summary, and the results table when the engine has stopped.
// Plain text, written directly (not through the logger) and flushed after
// every write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "core/gid.h"
#include "engine/task.h"

namespace tulvo {

class Engine;

// One line (or, in the full layout, one block) of the results table.
struct ResultRow {
    Gid gid = 0;
    TaskState state = TaskState::Waiting;
    int64_t averageSpeed = -1;  // bytes per second; -1 when unknown
    std::vector<FileEntry> files;
};

// "#2089b0 1.5MiB/3.0MiB(50%) CN:4 DL:256.0KiB ETA:6s"
std::string describeTask(const Task& task);
// "[#2089b0 1.5MiB/3.0MiB(50%) CN:4 DL:256.0KiB ETA:6s](+2)" with others more
// active downloads. Longer than limit (0: no limit), it drops whole fields,
// least useful first: connections, sizes, the count of others, the GID, the
// percentage, the ETA ("[50% DL:256.0KiB ETA:6s]" at 30 columns).
std::string readoutLine(const Task& task, size_t others, size_t limit);
// The results table with its header and legend; full adds a percentage
// column and one line per selected file. The rules are cut one column short
// of width (0: no limit).
std::string formatResults(const std::vector<ResultRow>& rows, bool full, size_t width = 0);

class Console {
public:
    // Writes to standard output and asks the system whether it is a terminal.
    explicit Console(Engine& engine);
    // Writes to out; isTerminal chooses in-place rewriting of the readout,
    // cut to width - 1 columns (width 0: no limit).
    Console(Engine& engine, std::ostream& out, bool isTerminal, size_t width = 0);
    ~Console();

    Console(const Console&) = delete;
    Console& operator=(const Console&) = delete;

    // Adds the console listener (the last one) and ticks every second.
    void start();
    // Ends the readout and prints the results table.
    void stop();

private:
    struct State;
    // Shared with the listener and the timer, which hold it weakly: the
    // listener stays in the engine after the console is gone.
    std::shared_ptr<State> state_;
};

}  // namespace tulvo
