// Metalink documents into downloads: each selected file's mirrors go through
// task creation, and an HTTP download gets the file's size and piece hashes.
#include "http/metalink_tasks.h"

#include <algorithm>

#include "core/options.h"
#include "core/select_file.h"
#include "engine/engine.h"
#include "engine/task_creation.h"
#include "engine/work_pool.h"
#include "http/http_task.h"
#include "http/metalink.h"

namespace tulvo::http {

namespace {

// A document being made into downloads, file by file.
struct MetalinkBuild {
    Engine& engine;
    std::shared_ptr<Options> options;
    std::string selectFile;  // read on the loop, with the options
    std::vector<MetalinkFile> files;
    std::vector<int> selected;
    size_t next = 0;
    bool madeAny = false;

    void read(std::string_view document)
    {
        files = parseMetalink(document);
        if (!selectFile.empty())
            selected = parseSelectFile(selectFile, static_cast<int>(files.size()));
    }

    // The next selected file's downloads; true once none is left.
    bool makeNext(std::vector<TaskPtr>& made)
    {
        while (next < files.size()) {
            const size_t i = next++;
            if (!selected.empty() && !std::binary_search(selected.begin(), selected.end(), static_cast<int>(i + 1)))
                continue;
            make(files[i], made);
            break;
        }
        return next >= files.size();
    }

    void make(const MetalinkFile& file, std::vector<TaskPtr>& made)
    {
        auto own = std::make_shared<Options>(engine.options());
        for (const auto& [name, value] : options->own()) {
            if (name == "select-file" || name == "out" || (name == "gid" && madeAny))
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
            made.push_back(std::move(task));
            madeAny = true;
        }
    }
};

}  // namespace

DocumentBuild stageMetalinkTasks(Engine& engine, const std::shared_ptr<Options>& options)
{
    auto build = std::make_shared<MetalinkBuild>(MetalinkBuild{engine, options, {}, {}, {}, 0, false});
    if (!options->isEmpty("select-file"))
        build->selectFile = options->get("select-file");
    return DocumentBuild{[build](std::string bytes) { build->read(bytes); },
                         [build](std::vector<TaskPtr>& made) {
                             if (!build->makeNext(made))
                                 return false;
                             // The read document goes on the pool: freeing
                             // a hundred thousand files' names and mirrors
                             // would hold the loop.
                             auto read = std::make_shared<std::vector<MetalinkFile>>(std::move(build->files));
                             build->engine.workPool().post([read] { std::vector<MetalinkFile>().swap(*read); });
                             return true;
                         }};
}

std::vector<TaskPtr> createMetalinkTasks(Engine& engine, std::string_view document,
                                         const std::shared_ptr<Options>& options)
{
    MetalinkBuild build{engine, options, {}, {}, {}, 0, false};
    if (!options->isEmpty("select-file"))
        build.selectFile = options->get("select-file");
    build.read(document);
    std::vector<TaskPtr> result;
    while (!build.makeNext(result)) {
    }
    return result;
}

}  // namespace tulvo::http
