// BitTorrent's kind as the program registers it, before its module is
// loaded: what it recognises costs no loading, and a module that cannot be
// had fails each request that needs it, and only those.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bt/kind.h"
#include "bt/register_kinds.h"
#include "core/error.h"
#include "core/options.h"
#include "engine/engine_bench.h"
#include "engine/protocol_kind.h"
#include "support/failure.h"

namespace tulvo {
namespace {

using test::Failure;
using test::failureOf;

TEST(Kind, ListsEveryMethodTheLinkedCodeHandlesInItsOrder)
{
    std::vector<std::string> listed;
    for (const bt::MethodName& method : bt::remoteMethodNames())
        listed.push_back(method.name);
    std::vector<std::string> handled;
    for (const RemoteMethod& method : bt::linkedBackend().remoteMethods())
        handled.push_back(method.name);
    EXPECT_EQ(listed, handled);
}

TEST(Kind, AModuleThatCannotBeLoadedFailsEachRequestThatNeedsIt)
{
    int asked = 0;
    const ProtocolKind kind = bt::describeKind([&]() -> bt::Backend& {
        ++asked;
        throwError(ErrorCode::Generic, "BitTorrent is unavailable: {}", bt::modulePath());
    });
    EXPECT_TRUE(kind.takesLink("MAGNET:?xt=urn:btih:" + std::string(40, 'a')));
    EXPECT_FALSE(kind.takesLink("http://example.com/magnet:"));
    ASSERT_EQ(kind.documents.size(), 1u);
    EXPECT_TRUE(kind.documents[0].matches("d4:infod4:name1:xee"));
    EXPECT_TRUE(kind.documents[0].fetched("/d/file.TORRENT", ""));
    EXPECT_EQ(asked, 0);

    test::Bench bench;
    const std::pair<ErrorCode, std::string> unavailable{ErrorCode::Generic, "BitTorrent is unavailable: " + bt::modulePath()};
    const auto outcome = [](const Failure& failure) { return std::pair(failure.code, failure.message); };
    const auto options = std::make_shared<Options>();
    const std::string magnet = "magnet:?xt=urn:btih:" + std::string(40, 'a');
    EXPECT_EQ(outcome(failureOf([&] { kind.fromLink(*bench.engine, magnet, options); })), unavailable);
    EXPECT_EQ(outcome(failureOf([&] { kind.documents[0].create(*bench.engine, "d4:infod4:name1:xee", {}, options); })),
              unavailable);
    ASSERT_FALSE(kind.remoteMethods.empty());
    Json params = Json::array();
    EXPECT_EQ(outcome(failureOf([&] { kind.remoteMethods[0].call(*bench.engine, params); })), unavailable);
    // Asked again each time: a module put in place later is found.
    EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace tulvo
