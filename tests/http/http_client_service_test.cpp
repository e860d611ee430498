// The curl client as the engine's service: made on first use, told of global
// option changes once it exists, shut down with the engine.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "engine/engine_bench.h"
#include "http/http_client.h"

namespace tulvo::test {
namespace {

TEST(EngineLoop, HttpClientMadeOnFirstUseHearsChangesAndStopsAtShutdown)
{
    Bench b(OptionPairs{{"max-overall-download-limit", "100K"}});
    // A change before the client exists does not make it.
    b.engine->changeGlobalOption({"max-overall-download-limit"});
    http::HttpClient& client = http::client(*b.engine);
    EXPECT_EQ(&client, &http::client(*b.engine));
    EXPECT_EQ(client.overallLimit().rate, 100 * 1024);
    b.global->set("max-overall-download-limit", "2M");
    b.engine->changeGlobalOption({"max-overall-download-limit"});
    EXPECT_EQ(client.overallLimit().rate, 2 * 1024 * 1024);
    EXPECT_NE(client.multiHandle(), nullptr);
    boost::asio::post(b.engine->ioContext(), [&] { b.engine->shutdown(false); });
    EXPECT_EQ(b.run(), ErrorCode::None);
    EXPECT_EQ(client.multiHandle(), nullptr);
}

}  // namespace
}  // namespace tulvo::test
