// The eDonkey node as an engine service: its store and user hash, ports from
// the options, the client map and its dropping rule, and the connection cap.
#include "ed2k/network.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/options.h"
#include "ed2k/client.h"
#include "ed2k/wire.h"
#include "engine/engine.h"
#include "support/temp_dir.h"

namespace tulvo::ed2k {
namespace {

using test::TempDir;

std::unique_ptr<Engine> makeEngine(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& extra = {})
{
    auto options = std::make_shared<Options>();
    options->set("enable-rpc", "true");
    options->set("state-dir", dir.path());
    for (const auto& [name, value] : extra)
        options->set(name, value);
    return std::make_unique<Engine>(options);
}

TEST(Ed2kNetworkTest, UserHashIsKeptInTheStateDirectoryAndStatusShowsIt)
{
    TempDir dir;
    std::string hash;
    {
        auto engine = makeEngine(dir, {{"ed2k-listen-port", "14662"}, {"ed2k-udp-listen-port", "14672"}});
        Network& node = network(*engine);
        EXPECT_EQ(&node, &network(*engine));
        hash = node.userHash();
        ASSERT_EQ(hash.size(), 16u);
        Json status = Json::object();
        node.status(status);
        EXPECT_EQ(status["tcpPort"], "14662");
        EXPECT_EQ(status["udpPort"], "14672");
        EXPECT_EQ(status["clientId"], "0");
        EXPECT_EQ(status["userHash"].get<std::string>().size(), 32u);
        EXPECT_EQ(status["userHash"].get<std::string>().substr(10, 2), "0e");
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "ed2k/state.db"));
    auto engine = makeEngine(dir);
    EXPECT_EQ(network(*engine).userHash(), hash);
    EXPECT_EQ(network(*engine).tcpPort(), 4662);
}

TEST(Ed2kNetworkTest, ClientsAreKeptByAddressOrLowIdAndPortAndDroppedWhenUnused)
{
    TempDir dir;
    auto engine = makeEngine(dir);
    Network& node = network(*engine);
    const uint32_t address = parseIpv4("192.0.2.7");
    auto held = node.getClient(address, 4662, 0);
    EXPECT_EQ(held, node.getClient(address, 4662, 0));
    EXPECT_NE(held, node.getClient(address, 4663, 0));
    auto lowId = node.getClient(0, 4662, 1234);
    EXPECT_EQ(lowId->clientId, 1234u);
    EXPECT_EQ(lowId, node.getClient(0, 4662, 1234));
    EXPECT_EQ(held->clientId, address);
    auto attached = node.getClient(parseIpv4("192.0.2.8"), 4662, 0);
    attached->downloadState = DownloadState::Queued;
    attached.reset();
    lowId.reset();
    ASSERT_EQ(node.clientCount(), 4u);

    // Unheld and unused: dropped; held or a source of a download: kept.
    node.tick(0);
    EXPECT_EQ(node.clientCount(), 2u);
    auto again = node.getClient(parseIpv4("192.0.2.8"), 4662, 0);
    EXPECT_EQ(again->downloadState, DownloadState::Queued);
    again->downloadState = DownloadState::None;
    again.reset();
    held.reset();
    node.tick(0);
    EXPECT_EQ(node.clientCount(), 0u);
}

TEST(Ed2kNetworkTest, SourceReportsMergeOnlyWhatIsUnknown)
{
    TempDir dir;
    auto engine = makeEngine(dir);
    auto client = network(*engine).getClient(0, 4662, 0);
    Endpoint source{"0.0.0.0", 4662, 0, std::string(16, 'u')};
    client->updateSource(source, 77, {"198.51.100.1", 4242, 0, {}});
    EXPECT_EQ(client->userHash, std::string(16, 'u'));
    EXPECT_EQ(client->clientId, 77u);
    EXPECT_EQ(client->server.port, 4242);
    source.userHash = std::string(16, 'v');
    source.cryptOptions = 3;
    client->updateSource(source, 0, {"", 0, 0, {}});
    EXPECT_EQ(client->userHash, std::string(16, 'u'));
    EXPECT_EQ(client->cryptOptions, 3);
    EXPECT_EQ(client->server.port, 4242);
}

TEST(Ed2kNetworkTest, ConnectionsAreCappedByTheOption)
{
    TempDir dir;
    auto engine = makeEngine(dir, {{"ed2k-max-connections", "2"}});
    Network& node = network(*engine);
    EXPECT_TRUE(node.canConnect());
    node.connectionOpened();
    node.connectionOpened();
    EXPECT_FALSE(node.canConnect());
    node.connectionClosed();
    EXPECT_TRUE(node.canConnect());
}

}  // namespace
}  // namespace tulvo::ed2k
