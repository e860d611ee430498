#include <gtest/gtest.h>

#include "http/http_task.h"
#include "http/http_worker.h"

namespace tulvo::http {
namespace {

TEST(ResponseHeaders, OnlyTheLastBlockCounts)
{
    ResponseHeaders h;
    const std::pair<const char*, bool> lines[] = {
        {"HTTP/1.1 302 Found\r\n", false},
        {"Location: http://other/file\r\n", false},
        {"ETag: \"old\"\r\n", false},
        {"Content-Length: 10\r\n", false},
        {"\r\n", true},
        {"HTTP/1.1 100 Continue\r\n", false},
        {"\r\n", true},
        {"HTTP/1.1 206 Partial Content\r\n", false},
        {"eTaG:   \"abc\"  \r\n", false},
        {"Content-Length: 12abc\r\n", false},
        {"Content-Range: bytes 0-9/100\r\n", false},
        {"Content-Disposition: attachment; filename=x.bin\r\n", false},
        {"Accept-Ranges: bytes\r\n", false},
        {"no colon here\r\n", false},
    };
    for (const auto& [line, ends] : lines)
        EXPECT_EQ(h.take(line), ends) << line;
    EXPECT_TRUE(h.inHeaders);
    EXPECT_EQ(h.status, 206);
    EXPECT_EQ(h.etag, "\"abc\"");
    EXPECT_EQ(h.contentLength, -1);
    EXPECT_EQ(h.contentRange, "bytes 0-9/100");
    EXPECT_EQ(h.acceptRanges, "bytes");
    EXPECT_TRUE(h.take("\r\n"));
    EXPECT_FALSE(h.inHeaders);
    EXPECT_FALSE(h.take("\r\n"));  // a second blank line ends nothing
}

TEST(ResponseHeaders, StatusLineResetsValues)
{
    ResponseHeaders h;
    h.take("HTTP/2 200\r\n");
    h.take("Content-Length: 42\r\n");
    h.take("Retry-After: 5\r\n");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.contentLength, 42);
    h.take("HTTP/1.1 503 Service Unavailable\r\n");
    EXPECT_EQ(h.status, 503);
    EXPECT_EQ(h.contentLength, -1);
    EXPECT_TRUE(h.retryAfter.empty());
    h.take("HTTP/1.1 abc\r\n");
    EXPECT_EQ(h.status, 0);
}

TEST(Validators, StrongEtag)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"W/\"weak\"", ""},
        {"\"strong\"", "\"strong\""},
        {"bare", "\"bare\""},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(HttpTask::strongEtag(value), expected) << value;
}

TEST(Validators, LastModifiedCountsOnlyAMinuteBeforeDate)
{
    struct Case {
        const char* lastModified;
        const char* date;
        bool strong;
    } cases[] = {
        {"Mon, 14 Dec 2026 08:00:00 GMT", "Mon, 14 Dec 2026 08:01:00 GMT", true},
        {"Mon, 14 Dec 2026 08:00:00 GMT", "Mon, 14 Dec 2026 08:00:30 GMT", false},
        {"Mon, 14 Dec 2026 08:00:00 GMT", "", false},
        {"not a date", "Mon, 14 Dec 2026 08:01:00 GMT", false},
        {"", "Mon, 14 Dec 2026 08:01:00 GMT", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(HttpTask::strongLastModified(c.lastModified, c.date).empty(), !c.strong)
            << c.lastModified << " / " << c.date;
    }
}

}  // namespace
}  // namespace tulvo::http
