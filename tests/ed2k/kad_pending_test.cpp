// Which answers match a pending Kad request, and when requests expire.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ed2k/kad_pending.h"
#include "protocol_error_of.h"

namespace tulvo::ed2k {
namespace {

Endpoint at(const std::string& host, uint16_t port)
{
    Endpoint e;
    e.host = host;
    e.port = port;
    return e;
}

KadPendingRequest request(const std::string& host, uint16_t port, uint8_t opcode, std::string target, int64_t sentAt)
{
    KadPendingRequest r;
    r.endpoint = at(host, port);
    r.contact.address = host;
    r.contact.udpPort = port;
    r.kind = KadRequestKind::sourceLookup;
    r.expectedOpcode = opcode;
    r.target = std::move(target);
    r.sentAt = sentAt;
    return r;
}

const std::string targetA(16, 'A');
const std::string targetB(16, 'B');

TEST(KadPendingRequests, AnAnswerMatchesEndpointOpcodeAndTarget)
{
    KadPendingRequests pending;
    pending.add(request("198.51.100.7", 4672, 0x29, targetA, 10));
    pending.add(request("198.51.100.7", 4672, 0x29, targetB, 11));
    pending.add(request("198.51.100.7", 4672, 0x19, "", 12));

    struct Case {
        const char* name;
        Endpoint from;
        uint8_t opcode;
    } const misses[] = {
        {"another port", at("198.51.100.7", 4673), 0x29},
        {"another host", at("198.51.100.8", 4672), 0x29},
        {"unexpected opcode", at("198.51.100.7", 4672), 0x09},
    };
    for (const Case& c : misses)
        EXPECT_EQ(pending.take(c.from, c.opcode), std::nullopt) << c.name;
    EXPECT_EQ(pending.size(), 3u);

    // The second target's request, leaving the first in place.
    const std::optional<KadPendingRequest> second = pending.take(at("198.51.100.7", 4672), 0x29, targetB);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->sentAt, 11);
    EXPECT_EQ(pending.take(at("198.51.100.7", 4672), 0x29, targetB), std::nullopt);
    EXPECT_EQ(pending.take(at("198.51.100.7", 4672), 0x29, std::string(16, 'C')), std::nullopt);
    // Without a target, the first of the rest.
    const std::optional<KadPendingRequest> first = pending.take(at("198.51.100.7", 4672), 0x29);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->target, targetA);
    EXPECT_EQ(first->kind, KadRequestKind::sourceLookup);
    EXPECT_EQ(pending.take(at("198.51.100.7", 4672), 0x19)->sentAt, 12);
    EXPECT_EQ(pending.size(), 0u);
}

TEST(KadPendingRequests, RequestsExpireAfterTheirTimeInOrderSent)
{
    KadPendingRequests pending;
    pending.add(request("198.51.100.1", 1, 0x09, "", 92));  // 8 s before now
    pending.add(request("198.51.100.2", 2, 0x09, "", 93));  // 7 s
    pending.add(request("198.51.100.3", 3, 0x09, "", 50));
    pending.add(request("198.51.100.4", 4, 0x09, "", 100));

    const std::vector<KadPendingRequest> expired = pending.takeExpired(100, 8);
    ASSERT_EQ(expired.size(), 2u);
    EXPECT_EQ(expired[0].endpoint.port, 1);
    EXPECT_EQ(expired[1].endpoint.port, 3);
    EXPECT_EQ(pending.size(), 2u);
    EXPECT_TRUE(pending.takeExpired(100, 8).empty());
    // The survivors keep their order.
    const std::vector<KadPendingRequest> later = pending.takeExpired(200, 8);
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0].endpoint.port, 2);
    EXPECT_EQ(later[1].endpoint.port, 4);
}

}  // namespace
}  // namespace tulvo::ed2k
