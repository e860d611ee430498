// Destroying an engine whose loop still holds handlers: what those handlers
// keep alive (a download's data file and its queue on the work pool) must be
// released while the services it needs still exist.
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/options.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/output.h"
#include "engine/work_pool.h"
#include "test_files.h"

namespace tulvo {
namespace {

using test::TempDir;

// Stands for a task whose last reference sits in a queued handler.
struct Holder {
    explicit Holder(WorkPool& pool, const std::string& path) : output(pool, path) {}
    Output output;
};

TEST(EngineShutdown, QueuedHandlersReleaseOutputsBeforeThePoolGoes)
{
    enum class Keep {
        PostedHandler,  // a plain handler posted to the loop
        OpenCompletion,  // the completion of an open, posted by the pool
        WriteAfterOpen,  // an open and a write still queued on the pool
    };
    struct Case {
        const char* name;
        Keep keep;
    };
    const Case cases[] = {
        {"posted handler", Keep::PostedHandler},
        {"open completion", Keep::OpenCompletion},
        {"write after open", Keep::WriteAfterOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        int ran = 0;
        {
            auto options = std::make_shared<Options>();
            options->set("enable-rpc", "true");
            auto engine = std::make_unique<Engine>(options);
            auto holder = std::make_shared<Holder>(engine->workPool(), dir / "data");
            switch (c.keep) {
            case Keep::PostedHandler:
                holder->output.open(true, false, 0, [](std::error_code) {});
                boost::asio::post(engine->ioContext(), [holder, &ran] { ++ran; });
                break;
            case Keep::OpenCompletion:
                holder->output.open(true, false, 0, [holder, &ran](std::error_code) { ++ran; });
                break;
            case Keep::WriteAfterOpen:
                holder->output.open(true, false, 0, [](std::error_code) {});
                holder->output.write(0, "abc", [holder, &ran](std::error_code) { ++ran; });
                break;
            }
            holder.reset();
            engine.reset();  // the loop never ran
        }
        EXPECT_EQ(ran, 0);
        EXPECT_TRUE(fileExists(dir / "data"));
    }
}

}  // namespace
}  // namespace tulvo
