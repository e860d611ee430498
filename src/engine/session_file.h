// Writing the session file: the downloads to restore, in the input-file
// format that core reads back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/task.h"

namespace tulvo {

// The session text for the tasks, in the given order; tasks that need no
// restoring are left out.
std::string serializeSession(const std::vector<TaskPtr>& tasks);

}  // namespace tulvo
