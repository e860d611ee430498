// Writing the session file: the unfinished downloads as input-file entries,
// so that feeding the file back restores them. No value may break a line:
// a line break inside one would read back as entries or options of its own.
#include "engine/session_file.h"

#include <algorithm>

#include "core/error.h"
#include "core/gid.h"
#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "engine/task.h"

namespace tulvo {
namespace {

// A byte that would end the line (or, in a URI, the piece) it is written in.
bool breaksLine(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Options the session block writes itself, or that must not come back.
bool isSessionOwnedName(std::string_view name)
{
    return name == "gid" || name == "pause" || name == "error-code" || name == "error-message";
}

bool needsSaving(const Task& task)
{
    if (!task.followedBy().empty())
        return false;
    switch (task.state()) {
    case TaskState::Complete:
        return task.options()->getBool("force-save") || !task.settled();
    case TaskState::Error:
        return task.errorCode() != static_cast<int32_t>(ErrorCode::NotFound) ||
               task.options()->getBool("save-not-found");
    case TaskState::Removed:
        return false;
    default:
        return true;
    }
}

// The URIs as one line. A URI is written trimmed, since the reader trims it;
// one holding a line break or a TAB is left out, since it would read back as
// other URIs or as lines of their own.
std::string uriLine(const Task& task)
{
    std::string line;
    for (const auto& uri : task.uris()) {
        const auto text = trim(uri);
        if (text.empty())
            continue;
        if (breaksLine(text) || text.find('\t') != std::string_view::npos) {
            log::warn("Session file: a URI of download {} holds a line break or TAB; it is left out",
                      formatGid(task.gid()));
            continue;
        }
        if (!line.empty())
            line += '\t';
        line += text;
    }
    return line;
}

}  // namespace

std::string serializeSession(const std::vector<TaskPtr>& tasks)
{
    std::string text;
    for (const auto& task : tasks) {
        if (!task || !needsSaving(*task))
            continue;
        const std::string uris = uriLine(*task);
        if (uris.empty())
            continue;
        text += uris + "\n";
        text += " gid=" + formatGid(task->gid()) + "\n";
        if (task->state() == TaskState::Paused)
            text += " pause=true\n";
        // Read back, it checks the file it wrote rather than writing another.
        if (task->state() == TaskState::Complete && !task->settled() && !task->options()->hasLocal("continue"))
            text += " continue=true\n";
        if (task->state() == TaskState::Error) {
            // Neither line break may reach the file: either would end the line
            // early and let the rest of the message read as an entry.
            std::string message = task->errorMessage();
            std::replace(message.begin(), message.end(), '\n', ' ');
            std::replace(message.begin(), message.end(), '\r', ' ');
            text += " error-code=" + std::to_string(task->errorCode()) + "\n";
            text += " error-message=" + message + "\n";
        }
        for (const auto& [name, value] : task->options()->own()) {
            if (isSessionOwnedName(name))
                continue;
            if (name.empty() || breaksLine(name) || name.find('=') != std::string::npos)
                continue;
            // A list option holds its items one per LF: each becomes its own line.
            for (const auto& piece : split(value, '\n')) {
                if (breaksLine(piece)) {
                    log::warn("Session file: option {} of download {} holds a line break; it is left out",
                              name, formatGid(task->gid()));
                    continue;
                }
                text += " " + name + "=" + piece + "\n";
            }
        }
    }
    return text;
}

}  // namespace tulvo
