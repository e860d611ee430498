// Downloads from a Metalink document: one per selected file, each with its
// own option set over the global set. Task creation reaches it through the
// Metalink kind http::registerKinds fills.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "engine/protocol_kind.h"
#include "engine/task.h"

namespace tulvo {
class Engine;
class Options;
}

namespace tulvo::http {

// One download per selected file of the document, each with its own option
// set (out, checksum) over the global set. Error 20 or 28; all or nothing.
std::vector<TaskPtr> createMetalinkTasks(Engine& engine, std::string_view document,
                                         const std::shared_ptr<Options>& options);
// The same in stages: the document is parsed away from the loop, and each
// step makes one selected file's downloads.
DocumentBuild stageMetalinkTasks(Engine& engine, const std::shared_ptr<Options>& options);

}  // namespace tulvo::http
