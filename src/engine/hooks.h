// Hook commands: the user's own programs, run on download events with the
// download's GID, its number of files and its first file's path.
#pragma once

#include <string_view>

namespace tulvo {

class Engine;
class Task;

// Adds the hook listener to the engine; call it before any other listener so
// that hooks learn of every event first.
void installHooks(Engine& engine);

// Starts the command named by the global option for the task, when one is set.
// Never waits for it; a program that cannot be started gives one warn line.
void runHook(Engine& engine, std::string_view optionName, const Task& task);

}  // namespace tulvo
