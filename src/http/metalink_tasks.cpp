// Metalink documents into downloads: each selected file's mirrors go through
// task creation, and an HTTP download gets the file's size and piece hashes.
#include "http/metalink_tasks.h"

#include <algorithm>

#include "core/options.h"
#include "core/select_file.h"
#include "engine/engine.h"
#include "engine/task_creation.h"
#include "http/http_task.h"
#include "http/metalink.h"

namespace tulvo::http {

std::vector<TaskPtr> createMetalinkTasks(Engine& engine, std::string_view document,
                                         const std::shared_ptr<Options>& options)
{
    const std::vector<MetalinkFile> files = parseMetalink(document);
    std::vector<int> selected;
    if (!options->isEmpty("select-file"))
        selected = parseSelectFile(options->get("select-file"), static_cast<int>(files.size()));

    std::vector<TaskPtr> result;
    for (size_t i = 0; i < files.size(); ++i) {
        const MetalinkFile& file = files[i];
        if (!selected.empty() && !std::binary_search(selected.begin(), selected.end(), static_cast<int>(i + 1)))
            continue;
        auto own = std::make_shared<Options>(engine.options());
        for (const auto& [name, value] : options->own()) {
            if (name == "select-file" || name == "out" || (name == "gid" && !result.empty()))
                continue;
            own->set(name, value);
        }
        own->set("out", file.name);
        if (!file.checksum.empty())
            own->set("checksum", file.checksum);
        std::vector<std::string> uris = file.uris;
        for (TaskPtr& task : createTasks(engine, uris, own)) {
            if (auto* httpTask = dynamic_cast<HttpTask*>(task.get()))
                httpTask->setMetalinkInfo(file.size, file.pieces);
            result.push_back(std::move(task));
        }
    }
    return result;
}

}  // namespace tulvo::http
