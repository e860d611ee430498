// The media transport against real servers on loopback (nginx and the fault
// server of the end-to-end suite, tests/media/transport_servers.py): cache
// names, cache hits, redirects, range checks, retries, authentication,
// the speed limit, stop requests, request contexts, the refusal of local
// services and prefetching; the playlist index and HLS AES-128 decryption
// against openssl's; and the address rule itself as a table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <tuple>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/options.h"
#include "http/servers.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/hls_decryption.h"
#include "media/input_plan.h"
#include "media/local_address.h"
#include "media/media_cache.h"
#include "media/segment_body.h"
#include "media/streaming/hls_playlist.h"
#include "media/transport.h"
#include "media_fixtures.h"
#include "support/own_listener.h"
#include "support/temp_dir.h"

namespace tulvo::media {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the address rule ----

struct Address {
    // Large enough and suitably aligned for both socket address families, and zeroed so that
    // fields address() does not set, such as the IPv6 scope, are 0.
    sockaddr_storage storage{};
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Builds a socket address from a numeric IP. A colon selects IPv6, since dotted IPv4 text has
// none. The port comes in host order and is converted to network order. Text that inet_pton()
// rejects records a test failure but still returns an address.
Address address(const std::string& ip, int port)
{
    Address a;
    if (ip.find(':') != std::string::npos) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr), 1) << ip;
    } else {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &v4->sin_addr), 1) << ip;
    }
    return a;
}

// Each row pairs the host of a task's source with the address a connection would go to. A public
// source may not reach loopback, private or link-local targets; a local source may, except for
// this process's own RPC port on loopback.
TEST(MediaAddressRule, Table)
{
    constexpr int rpc = 6800;
    const struct {
        const char* name;
        const char* source;  // host of the task's source
        const char* target;
        int port;
        int rpcPort;
        bool refused;
    } cases[] = {
        {"public source, public target", "203.0.113.5", "198.51.100.7", 80, rpc, false},
        {"public source, loopback", "203.0.113.5", "127.0.0.1", 80, rpc, true},
        {"public source, other loopback", "203.0.113.5", "127.1.2.3", 8080, 0, true},
        {"public source, 10/8", "203.0.113.5", "10.1.2.3", 80, 0, true},
        {"public source, 172.16/12", "203.0.113.5", "172.31.255.1", 80, 0, true},
        {"public source, 172.32 is public", "203.0.113.5", "172.32.0.1", 80, 0, false},
        {"public source, 192.168/16", "203.0.113.5", "192.168.1.1", 80, 0, true},
        {"public source, link-local", "203.0.113.5", "169.254.169.254", 80, 0, true},
        {"public source, 0.0.0.0", "203.0.113.5", "0.0.0.0", 80, 0, true},
        {"public source, ::1", "203.0.113.5", "::1", 80, 0, true},
        {"public source, ::", "203.0.113.5", "::", 80, 0, true},
        {"public source, fd00::/8", "203.0.113.5", "fd12::1", 80, 0, true},
        {"public source, fe80::/10", "203.0.113.5", "fe80::1", 80, 0, true},
        {"public source, mapped loopback", "203.0.113.5", "::ffff:127.0.0.1", 80, 0, true},
        {"public source, mapped private", "203.0.113.5", "::ffff:192.168.0.1", 80, 0, true},
        {"public source, mapped public", "203.0.113.5", "::ffff:198.51.100.7", 80, 0, false},
        {"public source, public IPv6", "203.0.113.5", "2001:db8::1", 443, 0, false},
        {"name source, loopback", "localhost", "127.0.0.1", 80, 0, false},
        {"loopback source, loopback", "127.0.0.1", "127.0.0.1", 80, rpc, false},
        {"loopback source, RPC port", "127.0.0.1", "127.0.0.1", rpc, rpc, true},
        {"loopback source, RPC port on ::1", "127.0.0.1", "::1", rpc, rpc, true},
        {"loopback source, RPC port mapped", "127.0.0.1", "::ffff:127.0.0.1", rpc, rpc, true},
        {"private source, another host's port like the RPC port", "192.168.1.10", "192.168.1.20", rpc, rpc, false},
        {"private source, private", "[fd00::5]", "192.168.1.20", 80, rpc, false},
        {"RPC off, loopback source, its port", "127.0.0.1", "127.0.0.1", rpc, 0, false},
        {"public target on the RPC port", "203.0.113.5", "198.51.100.7", rpc, rpc, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rule has to learn the RPC port from a listener that this process holds, so one is
        // opened for the rows that name a port. It closes at the end of the iteration, which lets
        // the next row open the same port again. With rpcPort 0 there is no listener, and the same
        // target is allowed.
        std::optional<test::OwnListener> rpcServer;
        if (c.rpcPort != 0)
            rpcServer.emplace(c.rpcPort);
        // The rule is built from the source alone: "localhost" and bracketed IPv6 hosts count as
        // local just as numeric addresses do.
        ConnectionRule rule{isLocalHost(c.source)};
        EXPECT_EQ(refusesConnection(rule, address(c.target, c.port).get()), c.refused);
    }
    // An IPv4-mapped IPv6 address is judged by the IPv4 address inside it, here 169.254.1.1.
    EXPECT_EQ(addressScope(address("::ffff:169.254.1.1", 1).get()), AddressScope::LinkLocal);
    EXPECT_EQ(addressScope(address("100.64.0.1", 1).get()), AddressScope::Private);
    EXPECT_EQ(addressScope(address("8.8.8.8", 1).get()), AddressScope::Public);
}

TEST(MediaCacheNames, KeysAndDigests)
{
    // A key hashes the URL and both ends of the range, joined by newlines, so a whole resource (0
    // to -1) and a part of it get different names.
    EXPECT_EQ(cacheKey("http://a/b", 0, -1), sha256Hex("http://a/b\n0\n-1"));
    EXPECT_EQ(cacheKey("http://a/b", 100, 199), sha256Hex("http://a/b\n100\n199"));
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    test::TempDir dir;
    // Three pieces take 196608 bytes, so the last piece holds the remaining 3392 and the file
    // digest has to cope with a short one.
    const std::string big = test::patternBytes(200000);  // more than three 64 KiB pieces
    test::writeFile(dir / "f", big);
    EXPECT_EQ(fileSha256Hex(dir / "f"), sha256Hex(big));
    EXPECT_THROW(fileSha256Hex(dir / "missing"), std::runtime_error);
}

TEST(MediaHttpError, KindsRetriesAndTheCodesOfAnHttpDownload)
{
    // code: what an HTTP download of the same URL ends with.
    const struct {
        // The HTTP status, or 0 when the transfer failed before a status could be used.
        int status;
        // The result code of libcurl, where 0 means that curl itself saw no error. It decides the
        // kind of failure in the rows whose status is 0.
        int curl;
        FailureKind kind;
        // Busy and server errors and broken or timed-out transfers are worth another try. Missing
        // resources, refused logins and aborted transfers are not.
        bool retryable;
        ErrorCode code;
    } cases[] = {
        {429, 22, FailureKind::Other, true, ErrorCode::Overloaded},
        {500, 22, FailureKind::Other, true, ErrorCode::Network},
        {503, 22, FailureKind::Other, true, ErrorCode::Overloaded},
        {404, 22, FailureKind::Other, false, ErrorCode::NotFound},
        {410, 0, FailureKind::Other, false, ErrorCode::NotFound},
        {403, 22, FailureKind::AuthenticationRequired, false, ErrorCode::BadResponse},
        {401, 22, FailureKind::AuthenticationRequired, false, ErrorCode::AuthFailed},
        {0, 6, FailureKind::Other, true, ErrorCode::NameResolution},
        {0, 7, FailureKind::Other, true, ErrorCode::Network},
        {0, 18, FailureKind::Other, true, ErrorCode::Network},
        {0, 28, FailureKind::Other, true, ErrorCode::Timeout},
        {0, 56, FailureKind::Other, true, ErrorCode::Network},
        {0, 42, FailureKind::Other, false, ErrorCode::Network},
        {0, 67, FailureKind::Other, false, ErrorCode::AuthFailed},
        {304, 0, FailureKind::Other, false, ErrorCode::BadResponse},
    };
    for (const auto& c : cases) {
        HttpError error(c.status, c.curl, 0);
        EXPECT_EQ(error.kind, c.kind) << c.status << " " << c.curl;
        EXPECT_EQ(error.retryable, c.retryable) << c.status << " " << c.curl;
        EXPECT_EQ(failureCode(error), c.code) << c.status << " " << c.curl;
    }
    // Worded as an HTTP download's failure: the status with its phrase, or
    // our words for curl's failure where no error status came; never curl's
    // number nor its text.
    EXPECT_STREQ(HttpError(503, 22, 0).what(), "HTTP 503");
    EXPECT_STREQ(HttpError(404, 22, 0, "http://u:p@h/a.m3u8?k=1", "Not Found").what(),
                 "http://h/a.m3u8: HTTP 404 Not Found");
    EXPECT_STREQ(HttpError(0, 7, 0, "http://h/a.m3u8").what(), "http://h/a.m3u8: cannot connect to the server");
    EXPECT_STREQ(HttpError(0, 7, 0, "http://h/a.m3u8", {}, CurlDetail{"Failed to connect", ECONNREFUSED}).what(),
                 "http://h/a.m3u8: cannot connect (connection refused)");
    // The options reach the error only to word it: the configured 5 seconds appear in the message
    // as the limit that was hit.
    Options slow;
    slow.set("timeout", "5");
    EXPECT_STREQ(HttpError(0, 28, 0, "http://h/a.m3u8", {},
                           CurlDetail{"Operation too slow. Less than 1 bytes/sec transferred the last 5 seconds", 0,
                                      &slow})
                     .what(),
                 "http://h/a.m3u8: no data for 5 s (--timeout=5)");
    // An Error already carries a code, and failureCode() hands it through unchanged.
    EXPECT_EQ(failureCode(Error(ErrorCode::WriteFailed, "Cannot write the state directory /s: Read-only file system")),
              ErrorCode::WriteFailed);
    // Failures without an HTTP answer keep the codes of their kind.
    EXPECT_EQ(failureCode(Failure(FailureKind::AuthenticationRequired, "x")), ErrorCode::AuthFailed);
    EXPECT_EQ(failureCode(Failure(FailureKind::DiskFull, "x")), ErrorCode::DiskFull);
    EXPECT_EQ(failureCode(Failure(FailureKind::UnsupportedSource, "x")), ErrorCode::Network);
    // An exception of no known type falls back to the network code.
    EXPECT_EQ(failureCode(std::runtime_error("x")), ErrorCode::Network);
}

// ---- against real servers ----

int countLines(const std::string& file, const std::string& path)
{
    // If the log cannot be opened, for example because it does not exist yet, getline() fails at
    // once and the count is 0.
    std::ifstream in(file);
    int count = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string method, uri;
        words >> method >> uri;
        // The second word has to equal the path in full, so "/hit-marker.bin" is not counted for
        // "/hit.bin", nor is a longer path that merely begins the same.
        if (uri == path)
            ++count;
    }
    return count;
}

// nginx logs a request once it has answered it, so a test waits for the line.
bool waitForLines(const std::string& file, const std::string& path, int count)
{
    // A steady clock, so a change of the system time neither shortens nor stretches the wait.
    const auto deadline = Clock::now() + 60s;
    // Satisfied by count lines or more. A test that must rule out extra requests calls
    // countLines() afterwards.
    while (countLines(file, path) < count) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Starts transport_servers.py and keeps its process, ports and log paths for the whole suite. The
// script's standard output carries first a READY line with JSON and then one REQUEST line for each
// arrival at the fault server.
class Servers {
public:
    Servers()
    {
        {
            // The probe listener finds a free port and closes at the end of this block. It has to
            // be gone before the port is used again, both by the RPC server of one test and by
            // that test's own listener.
            test::Listener probe;
            rpcPort = probe.port();
        }
        // The directory must exist before the script starts, since the script gets it as an
        // argument.
        std::filesystem::create_directories(root());
        process = std::make_unique<test::Process>(
            std::vector<std::string>{"python3", "-u", std::string(TULVEX_TEST_DIR) + "/media/transport_servers.py",
                                     root(), std::to_string(rpcPort)},
            std::vector<int>{});
        std::string line;
        // Lines before the READY line are skipped. The prefix is six characters long with its
        // space, so substr(6) below is the bare JSON.
        do {
            line = process->readLine();
        } while (line.rfind("READY ", 0) != 0);
        const auto ready = nlohmann::json::parse(line.substr(6));
        nginxPort = ready["nginx"].get<int>();
        faultPort = ready["fault"].get<int>();
        accessLog = ready["accessLog"].get<std::string>();
        headersLog = ready["headersLog"].get<std::string>();
    }

    std::string root() const { return dir / "www"; }
    std::string nginx(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(nginxPort) + path; }
    // The same nginx and the same files as nginx(), but under another host and therefore another
    // origin.
    std::string nginx6(const std::string& path) const { return "http://[::1]:" + std::to_string(nginxPort) + path; }
    std::string fault(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(faultPort) + path; }
    // Puts a file under the served root and returns its URL. Writing a name again replaces the
    // file, so tests use names of their own.
    std::string file(const std::string& name, const std::string& bytes) const
    {
        test::writeFile(root() + "/" + name, bytes);
        return nginx("/" + name);
    }

    // Reads the fault server's arrivals up to the next one for `path` (with
    // its query: each test marks its own place with a query of its own);
    // counts the ones for `counted` on the way.
    int requestsUntil(const std::string& path, const std::string& counted = {})
    {
        // Lines read here are consumed: a later call counts only what arrived after this marker.
        // Calling it without a preceding request for the path would wait for a line that does not
        // come. The counted path is tested first, so it may equal the marker.
        int count = 0;
        while (true) {
            const std::string line = process->readLine(60);
            if (!counted.empty() && line == "REQUEST " + counted)
                ++count;
            if (line == "REQUEST " + path)
                return count;
        }
    }

    // Declared before the process, so it is destroyed after it: the servers are ended while their
    // files are still there.
    test::TempDir dir;
    int rpcPort = 0;
    int nginxPort = 0;
    int faultPort = 0;
    std::string accessLog;
    std::string headersLog;
    std::unique_ptr<test::Process> process;
};

// One pair of servers serves the whole suite, while options, control, working directory and
// transport are new for each test. A cache therefore starts empty in each test, but the logs go on
// growing, which is why the tests use their own file names and markers.
class MediaTransport : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The transfers go straight to the servers on loopback.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(name);
        servers = new Servers();
    }
    static void TearDownTestSuite()
    {
        delete servers;
        servers = nullptr;
    }

    void SetUp() override
    {
        // One try and no wait by default, so an expected failure shows at once. Tests about
        // retries raise these values.
        options.set("max-tries", "1");
        options.set("retry-wait", "0");
    }

    // Builds a new Transport on the fixture's options, control and cache directory and drops the
    // one before. References from earlier calls are invalid from then on. Files in the cache
    // directory stay, but the new transport starts with an empty index, as a new run would.
    Transport& transport(const std::string& source = {})
    {
        made = std::make_unique<Transport>(options, source.empty() ? servers->nginx("/index.m3u8") : source,
                                           cacheDir(), control);
        return *made;
    }
    std::string cacheDir() const { return work / "cache"; }

    static Servers* servers;
    Options options;
    std::shared_ptr<Control> control = std::make_shared<Control>();
    test::TempDir work;
    // Declared last, so it is destroyed first, while the options, the control and the cache
    // directory it was given still exist.
    std::unique_ptr<Transport> made;
};

Servers* MediaTransport::servers = nullptr;

// The text and kind of what a call threw; kind None for another exception.
using Refusal = std::pair<std::string, FailureKind>;

// An empty text means that nothing was thrown. Failure is caught ahead of std::exception so that
// its kind is kept; with the clauses swapped, a Failure that is a std::exception would be reported
// as None.
template <typename F>
Refusal failureOf(F&& f)
{
    try {
        f();
    } catch (const Failure& failure) {
        return {failure.what(), failure.kind};
    } catch (const std::exception& error) {
        return {error.what(), FailureKind::None};
    }
    return {"", FailureKind::None};
}

// The mask drops the file type bits, so the result can be compared with plain permissions such as
// 0600.
mode_t modeOf(const std::string& path)
{
    struct stat info {};
    EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The file name has two halves, the key of the request and the digest of the bytes received. The
// same URL with another range thus gets another file, and the same request with other content does
// too.
TEST_F(MediaTransport, WholeAndRangedFetchesAreNamedByRequestAndContent)
{
    const std::string body = test::patternBytes(300000);
    const std::string url = servers->file("names.bin", body);
    Transport& t = transport();
    const struct {
        // Both ends are inclusive: 100 to 199 asks for 100 bytes. A last of -1 means up to the end
        // of the resource.
        int64_t first;
        int64_t last;
        std::string expected;
    } cases[] = {
        {0, -1, body},
        {100, 199, body.substr(100, 100)},
        {1000, -1, body.substr(1000)},
        {0, 999999, body},  // the resource ends inside the range
        {0, -1, body},      // whole again, on a transfer handle that asked for ranges before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
        const Resource resource = t.fetch(url, c.first, c.last, false);
        const std::string key = cacheKey(url, c.first, c.last);
        // The second half covers the bytes that arrived, not the range asked for: 0 to 999999 gets
        // the digest of the 300000 bytes there are.
        EXPECT_EQ(resource.path, cacheDir() + "/" + key + "-" + sha256Hex(c.expected));
        EXPECT_EQ(test::readFile(resource.path), c.expected);
        EXPECT_EQ(resource.bytes, static_cast<int64_t>(c.expected.size()));
        EXPECT_EQ(resource.url, url);
        // A time above 0 tells a fetch over the network from a cache hit, which reports 0.
        EXPECT_GT(resource.firstByteTime, 0);
        // While it is being written the body has a .partial name; that name must be gone once the
        // resource is handed out.
        EXPECT_FALSE(std::filesystem::exists(cacheDir() + "/" + key + ".partial"));
        EXPECT_EQ(modeOf(resource.path), 0600u);
    }
    EXPECT_EQ(modeOf(cacheDir()), 0700u);
    // The five fetches add up to 1199100 bytes. The whole resource counts each time it is asked
    // for, because these fetches are not cacheable and go to the server again.
    EXPECT_EQ(t.control().receivedBytes.load(), 300000 + 100 + 299000 + 300000 + 300000);
}

// The bytes of a body kept in memory.
std::string bodyBytes(const SegmentBody& body)
{
    // Sized from the body before reading, so one read from offset 0 has to deliver all pieces,
    // including the short last one.
    std::string bytes(static_cast<size_t>(body.size()), '\0');
    EXPECT_EQ(body.read(0, reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()), bytes.size());
    return bytes;
}

TEST_F(MediaTransport, MediaBodiesAreKeptInMemoryAsWrittenWithinTheirBudget)
{
    // Three pieces and a bit: the last piece is a short one.
    const std::string body = test::patternBytes(3 * SegmentBody::kPieceBytes + 1000);
    const std::string url = servers->file("kept.bin", body);
    struct Case {
        const char* name;
        // In bytes. Three pieces exactly is 1000 bytes too few for this body, so that case has to
        // do without the copy in memory.
        int64_t budget;
        FetchKind kind;
        bool kept;
    };
    const Case cases[] = {
        {"a media body within the budget", 8 * 1048576, FetchKind::Media, true},
        {"a media body past the budget is read from its file", 3 * SegmentBody::kPieceBytes, FetchKind::Media,
         false},
        {"a manifest is never kept", 8 * 1048576, FetchKind::Manifest, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own budget and a new transport, so bytes held by one case cannot push
        // another past its limit.
        auto budget = std::make_shared<BodyBudget>(c.budget);
        Transport& t = transport();
        t.keepBodies(budget);
        {
            // The resource lives in an inner block so that its body is released before the budget
            // is checked below.
            const Resource resource = t.fetch(url, 0, -1, false, c.kind);
            EXPECT_EQ(test::readFile(resource.path), body) << "the cache file is written whole either way";
            ASSERT_EQ(resource.body != nullptr, c.kept);
            if (c.kept)
                EXPECT_EQ(bodyBytes(*resource.body), body);
        }
        // Also 0 for the body that did not fit: pieces taken before the limit was reached have to
        // be returned.
        EXPECT_EQ(budget->held(), 0) << "a body gives its memory back when it goes";
    }

    // A file already in the cache is no body this run fetched.
    auto budget = std::make_shared<BodyBudget>(8 * 1048576);
    Transport& t = transport();
    t.keepBodies(budget);
    const Resource fetched = t.fetch(url, 0, -1, true);
    // Puts the file in the index, so that the next cacheable fetch can be answered from disk. Such
    // a hit carries no body in memory even though a budget is set.
    t.registerCacheFile(fetched.path);
    EXPECT_EQ(t.fetch(url, 0, -1, true).body, nullptr);
}

// Follows one cached file through a hit, a change on disk and a new fetch. The access log tells
// how many requests reached nginx, and firstByteTime tells a hit from a transfer.
TEST_F(MediaTransport, IndexedFileIsReusedUntilItsContentChanges)
{
    const std::string body = test::patternBytes(50000, 3);
    const std::string url = servers->file("hit.bin", body);
    Transport& t = transport();
    const Resource first = t.fetch(url, 0, -1, true);
    t.registerCacheFile(first.path);
    // Waiting for the first line here keeps a late log entry from being mistaken for a second
    // request.
    ASSERT_TRUE(waitForLines(servers->accessLog, "/hit.bin", 1));
    EXPECT_EQ(t.knownDigest(first.path), sha256Hex(body)) << "hashed as it was written";

    const Resource hit = t.fetch(url, 0, -1, true);
    EXPECT_EQ(hit.path, first.path);
    EXPECT_EQ(hit.firstByteTime, 0);
    EXPECT_EQ(hit.bytes, 50000);
    // The marker is requested after the supposed hit. Once its line is in the log, a request for
    // hit.bin sent before it would be there as well, so the exact count below can be relied on.
    t.fetch(servers->file("hit-marker.bin", "m"), 0, -1, false);
    ASSERT_TRUE(waitForLines(servers->accessLog, "/hit-marker.bin", 1));
    EXPECT_EQ(countLines(servers->accessLog, "/hit.bin"), 1);

    // The path stays the same while the content no longer fits the digest in its name, so neither
    // the digest nor the file may be used again.
    test::writeFile(first.path, "changed on disk");
    EXPECT_EQ(t.knownDigest(first.path), std::nullopt) << "a changed file is read again for its digest";
    const Resource again = t.fetch(url, 0, -1, true);
    // The content on the server is unchanged, so key and digest give the old name and the changed
    // file is replaced.
    EXPECT_EQ(again.path, first.path);
    EXPECT_EQ(test::readFile(again.path), body);
    EXPECT_EQ(t.knownDigest(again.path), sha256Hex(body));
    EXPECT_TRUE(waitForLines(servers->accessLog, "/hit.bin", 2));

    // Not cacheable: the index is not consulted; the same content ends in one file.
    const Resource uncached = t.fetch(url, 0, -1, false);
    EXPECT_EQ(uncached.path, first.path);
    EXPECT_TRUE(waitForLines(servers->accessLog, "/hit.bin", 3));
    // The same bytes under another URL are another key and another file.
    const Resource other = t.fetch(servers->nginx("/hop0/hit.bin"), 0, -1, true);
    EXPECT_NE(other.path, first.path);
    EXPECT_EQ(test::readFile(other.path), body);
    // Counts what is left in the directory after five calls for these bytes and one for the
    // marker: repeated fetches share a file and no partial file stays behind.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(cacheDir())) {
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 3u);  // hit.bin, the marker and the other URL
}

TEST_F(MediaTransport, AFileTheStoreRecordsIsReusedWithoutTheIndex)
{
    const std::string body = test::patternBytes(40000, 9);
    const std::string url = servers->file("recorded.bin", body);
    // The path is kept as a string of its own, since the transport that made the file is dropped
    // by the next call of transport().
    const std::string recorded = transport().fetch(url, 0, -1, false).path;
    ASSERT_TRUE(waitForLines(servers->accessLog, "/recorded.bin", 1));

    // A new run: its index is empty, the store names the file (as a
    // decrypted copy's row would, with a suffix).
    Transport& t = transport();
    std::vector<std::string> asked;
    t.setRecordedFiles([&](const std::string& prefix) -> std::optional<std::string> {
        asked.push_back(prefix);
        // The answer names the file with ".clear" added, although just the encrypted file exists
        // here. The transport has to find the fetched file from it: the hit below is the path
        // without the suffix.
        if (recorded.rfind(prefix, 0) == 0)
            return recorded + ".clear";
        return std::nullopt;
    });
    const Resource hit = t.fetch(url, 0, -1, true);
    EXPECT_EQ(hit.path, recorded);
    EXPECT_EQ(hit.firstByteTime, 0);
    // Asked exactly once, with the directory, the request key and the dash. The digest after the
    // dash is what the store supplies, since it cannot be known before the fetch.
    EXPECT_EQ(asked, std::vector<std::string>{cacheDir() + "/" + cacheKey(url, 0, -1) + "-"});
    t.fetch(servers->file("recorded-marker.bin", "m"), 0, -1, false);
    ASSERT_TRUE(waitForLines(servers->accessLog, "/recorded-marker.bin", 1));
    EXPECT_EQ(countLines(servers->accessLog, "/recorded.bin"), 1);

    // Damaged since: fetched again.
    test::writeFile(recorded, "damaged");
    // The recorded name is still offered by the store, but the bytes behind it have changed, so
    // the request has to go out again.
    EXPECT_EQ(test::readFile(t.fetch(url, 0, -1, true).path), body);
    EXPECT_TRUE(waitForLines(servers->accessLog, "/recorded.bin", 2));
}

// The number in /hopN is the number of redirects left before the file is served: /hop10 takes ten
// and succeeds, /hop11 would take eleven and fails.
TEST_F(MediaTransport, RedirectBodiesAreDroppedAndTenRedirectsAreTheMost)
{
    const std::string body = test::patternBytes(20000, 5);
    servers->file("chain.bin", body);
    Transport& t = transport();
    const Resource resource = t.fetch(servers->nginx("/hop10/chain.bin"), 0, -1, false);
    EXPECT_EQ(test::readFile(resource.path), body);
    // The resource reports the URL that finally answered, not the one asked for.
    EXPECT_EQ(resource.url, servers->nginx("/hop0/chain.bin"));
    // The range has to be sent again on each hop: bytes 10 to 19 arrive, not the start of the
    // file.
    const Resource ranged = t.fetch(servers->nginx("/hop3/chain.bin"), 10, 19, false);
    EXPECT_EQ(test::readFile(ranged.path), body.substr(10, 10));

    const auto failure = failureOf([&] { t.fetch(servers->nginx("/hop11/chain.bin"), 0, -1, false); });
    EXPECT_EQ(failure.first, "Too many media redirects");
    EXPECT_EQ(failure.second, FailureKind::UnsupportedSource);
}

TEST_F(MediaTransport, WrongAnswersToRangesAreRefused)
{
    Transport& t = transport();
    for (const char* path : {"/ignores-ranges", "/wrong-range"}) {
        // The range starts at 10 on purpose. An answer with the whole resource or with another
        // range would put the wrong bytes under this request's key, so it is refused instead of
        // stored.
        const auto failure = failureOf([&] { t.fetch(servers->fault(path), 10, 99, false); });
        EXPECT_EQ(failure.first, "Server returned an incorrect media byte range") << path;
    }
    // The whole resource may come as a 200.
    EXPECT_EQ(t.fetch(servers->fault("/ignores-ranges"), 0, -1, false).bytes, 100000);
    // A resource may end inside the asked range only when the total says so.
    EXPECT_EQ(t.fetch(servers->fault("/short"), 0, 999, false).bytes, 600);
    EXPECT_EQ(failureOf([&] { t.fetch(servers->fault("/short-unknown-total"), 0, 999, false); }).first,
              "Server returned an incorrect media byte range");
}

// Timing shows that the waits take place, and the REQUEST lines show how many tries were made. The
// bounds are lower ones, so a slow machine cannot break the test.
TEST_F(MediaTransport, RetryAfterIsWaitedForAndMaxTriesEndsTheRetries)
{
    // Three tries leave room for the one that is refused and the one that succeeds.
    options.set("max-tries", "3");
    Transport& t = transport();
    auto began = Clock::now();
    EXPECT_EQ(t.fetch(servers->fault("/busy-once"), 0, -1, false).bytes, 100000);
    EXPECT_GE(Clock::now() - began, 2s);

    // Set on the options after the transport was made: the limit in force is the one at the time
    // of the fetch, not the one at construction.
    options.set("max-tries", "2");
    began = Clock::now();
    try {
        t.fetch(servers->fault("/busy"), 0, -1, false);
        ADD_FAILURE() << "a resource that is always busy was fetched";
    } catch (const HttpError& error) {
        // When the tries are used up, the last answer comes out as an HttpError with its status
        // and its Retry-After.
        EXPECT_EQ(error.status, 503);
        EXPECT_EQ(error.retryAfter, 2);
    }
    // Two tries have one wait between them, so at least 2 s pass.
    EXPECT_GE(Clock::now() - began, 2s);
    // The marker request bounds the count: arrivals up to it belong to the fetches above.
    t.fetch(servers->fault("/echo?after-busy"), 0, -1, false);
    // Two requests, as max-tries says. The comparison is exact, so "/busy-once" from the first
    // part is not counted.
    EXPECT_EQ(servers->requestsUntil("/echo?after-busy", "/busy"), 2);

    // No Retry-After and no retry-wait: one second; max-tries 0 has no limit.
    options.set("max-tries", "0");
    began = Clock::now();
    EXPECT_EQ(t.fetch(servers->fault("/flaky-once"), 0, -1, false).bytes, 100000);
    EXPECT_GE(Clock::now() - began, 1s);
}

TEST_F(MediaTransport, RefusedLoginsAreAuthenticationFailures)
{
    // Five tries are allowed so that a retry of a refused login would show in the count at the
    // end.
    options.set("max-tries", "5");
    Transport& t = transport();
    for (const auto& [path, status, reason] : {std::tuple{"/unauthorized", 401, "Unauthorized"},
                                               std::tuple{"/forbidden", 403, "Forbidden"}}) {
        try {
            t.fetch(servers->fault(path), 0, -1, false);
            ADD_FAILURE() << path;
        } catch (const HttpError& error) {
            EXPECT_EQ(error.status, status);
            EXPECT_EQ(error.kind, FailureKind::AuthenticationRequired);
            EXPECT_FALSE(error.retryable);
            // The message says which request failed.
            EXPECT_EQ(error.what(), fmt::format("{}: HTTP {} {}", servers->fault(path), status, reason));
        }
    }
    t.fetch(servers->fault("/echo?after-logins"), 0, -1, false);
    // A single request despite five permitted tries. The lines for "/forbidden" are read past on
    // the way to the marker.
    EXPECT_EQ(servers->requestsUntil("/echo?after-logins", "/unauthorized"), 1);
}

// At 200 KiB/s, 2 MiB take 10.24 s. The bound of 8 s leaves room for bytes let through at the
// start, yet an unlimited fetch on loopback would be far below it.
TEST_F(MediaTransport, SpeedLimitHoldsOverTheFetch)
{
    const std::string body = test::patternBytes(2 * 1024 * 1024, 9);
    const std::string url = servers->file("limited.bin", body);
    // Set in the shared control, not in the options: this is the limit the transfer obeys while it
    // runs.
    control->speedLimit.store(200 * 1024);
    Transport& t = transport();
    const auto began = Clock::now();
    const Resource resource = t.fetch(url, 0, -1, false);
    EXPECT_EQ(resource.bytes, 2 * 1024 * 1024);
    // Paused chunks are offered again: the name's digest counts each byte once.
    EXPECT_EQ(resource.path, cacheDir() + "/" + cacheKey(url, 0, -1) + "-" + sha256Hex(body));
    // Only the lower bound: a loaded machine is only slower.
    EXPECT_GE(Clock::now() - began, 8s);
}

// Covers the two places a fetch can hang for long: in the middle of a body ("/stall") and between
// two tries ("/busy-long").
TEST_F(MediaTransport, StopEndsATransferAndARetryWaitAtOnce)
{
    for (const char* path : {"/stall", "/busy-long"}) {
        SCOPED_TRACE(path);
        // A control for each path, because a stop request stays set and would end the second fetch
        // before it began.
        auto stopControl = std::make_shared<Control>();
        // No limit on tries, so the stop request is what has to end the waiting for a retry.
        options.set("max-tries", "0");
        Transport t(options, servers->nginx("/index.m3u8"), cacheDir(), stopControl);
        std::atomic<bool> ended{false};
        std::string text;
        // The fetch blocks, so it runs on a thread of its own while this one asks for the stop. An
        // exception must be caught inside the thread, since one that leaves it would end the whole
        // program.
        std::thread fetcher([&] {
            try {
                t.fetch(servers->fault(path), 0, -1, false);
            } catch (const std::exception& error) {
                text = error.what();
            }
            ended = true;
        });
        // Returns once the fault server has seen the request, so the stop cannot come before the
        // fetch is under way.
        servers->requestsUntil(path);
        // For the stall, also wait until part of the body has arrived. That makes sure the stop
        // meets a running transfer and not one still waiting for its headers.
        if (std::string(path) == "/stall") {
            const auto deadline = Clock::now() + 60s;
            while (stopControl->receivedBytes.load() < 1000 && Clock::now() < deadline)
                std::this_thread::sleep_for(10ms);
        }
        const auto stopped = Clock::now();
        stopControl->requestStop();
        // The join comes before the text is read and before the transport goes out of scope, so
        // the thread is done with both.
        fetcher.join();
        // The stall lasts 60 s and the Retry-After 600 s.
        EXPECT_LT(Clock::now() - stopped, 30s);
        // The fetch has to end with an exception. A normal return would hand out an incomplete
        // resource.
        EXPECT_FALSE(text.empty());
    }
}

// A request context belongs to the origin of its URL. Where one matches, its headers replace those
// from the options altogether; where none does, the options apply.
TEST_F(MediaTransport, RequestContextsReplaceTheOptionHeaders)
{
    // One option value holds two header lines, parted by a newline. The cookie is treated apart
    // from the other line, as it is bound to the source's origin.
    options.set("header", "X-Opt: 1\nCookie: opt=1");
    options.set("user-agent", "optUA");
    options.set("referer", "optRef");
    options.set("http-no-cache", "true");
    const nlohmann::json contexts = nlohmann::json::array(
        {{{"url", servers->nginx("/")},
          {"headers",
           {{{"name", "X-Token"}, {"value", "secret"}},
            {{"name", "User-Agent"}, {"value", "ctxUA"}},
            {{"name", "Referer"}, {"value", "ctxRef"}},
            {{"name", "Cookie"}, {"value", "ctx=1"}}}}},
         {{"url", servers->fault("/")}, {"headers", {{{"name", "X-Empty"}, {"value", ""}}}}}});
    options.set("media-request-contexts", contexts.dump());
    // The source's origin is [::1]: the option's cookie line may go there.
    Transport& t = transport(servers->nginx6("/index.m3u8"));
    servers->file("ctx.bin", "c");
    t.fetch(servers->nginx("/ctx.bin"), 0, -1, false);
    // The query makes this another request for the same file; the headers log records the path
    // without it, so both lines begin alike.
    t.fetch(servers->nginx6("/ctx.bin?other-origin"), 0, -1, false);
    ASSERT_TRUE(waitForLines(servers->headersLog, "/ctx.bin", 2));
    std::ifstream in(servers->headersLog);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("GET /ctx.bin ", 0) == 0)
            lines.push_back(line);
    }
    // An assertion, since both lines are indexed next. Their order is the order of the two
    // fetches.
    ASSERT_EQ(lines.size(), 2u);
    // A context leaves no trace of the options: not only the headers it names are replaced, but
    // X-Opt and the no-cache header are gone as well.
    EXPECT_EQ(lines[0], "GET /ctx.bin ua=[ctxUA] ref=[ctxRef] cookie=[ctx=1] token=[secret] opt=[-] nocache=[-]");
    // Without a matching context the option headers go out, and the token of the other origin does
    // not.
    EXPECT_EQ(lines[1], "GET /ctx.bin ua=[optUA] ref=[optRef] cookie=[opt=1] token=[-] opt=[1] nocache=[no-cache]");

    // A header with an empty value still goes out, with nothing after its colon.
    const std::string echoed = test::readFile(t.fetch(servers->fault("/echo"), 0, -1, false).path);
    // The echo answers with the headers it received, their names in lower case. The newline before
    // the name and after the colon's space shows that the value is empty.
    EXPECT_NE(echoed.find("\nx-empty: \n"), std::string::npos) << echoed;
    EXPECT_EQ(echoed.find("X-Opt"), std::string::npos) << echoed;
}

// A plan in the media-input option can carry the text of a manifest the client has already read.
// The served copy has different text, so the content tells which of the two a fetch returned.
TEST_F(MediaTransport, CapturedManifestIsHandedOutOnceUnlessCacheable)
{
    const std::string url = servers->file("captured.m3u8", "#EXTM3U\n#network\n");
    const nlohmann::json plan = {
        {"manifests", {{{"url", url}, {"content", "#EXTM3U\n#captured\n"}}}}, {"tracks", nlohmann::json::array()},
        {"keys", nlohmann::json::array()}};
    // Set before the transport is made, since the plan is part of what it starts from.
    options.set("media-input", plan.dump());
    Transport& t = transport();
    const Resource captured = t.fetch(url, 0, -1, false);
    // Named by the digest of URL and text together, without the dash and the second half that a
    // fetched file gets.
    EXPECT_EQ(captured.path, cacheDir() + "/" + sha256Hex(url + "#EXTM3U\n#captured\n"));
    EXPECT_EQ(test::readFile(captured.path), "#EXTM3U\n#captured\n");
    EXPECT_EQ(captured.firstByteTime, 0);
    EXPECT_EQ(modeOf(captured.path), 0600u);
    // The captured text was handed out by the first fetch, so a second one that is not cacheable
    // asks the server. A live playlist needs this, or it would never move on.
    EXPECT_EQ(test::readFile(t.fetch(url, 0, -1, false, FetchKind::Manifest).path), "#EXTM3U\n#network\n");
    // A cacheable fetch may have the captured text again, as its content is not expected to
    // change.
    EXPECT_EQ(test::readFile(t.fetch(url, 0, -1, true).path), "#EXTM3U\n#captured\n");
    EXPECT_EQ(failureOf([&] { t.fetch(url, 0, 99, true); }).first, "A captured manifest cannot be byte-ranged");
    EXPECT_EQ(failureOf([&] { t.fetch("ftp://a/b", 0, -1, true); }).first,
              "Media manifests may reference HTTP(S) resources only");
    // The last byte lies before the first, which is refused as invalid ahead of the question
    // whether the manifest was captured.
    EXPECT_EQ(failureOf([&] { t.fetch(url, 5, 4, true); }).first, "Invalid media byte range");
}

// The limit depends on what the body is for: it holds for manifests, and for every body while the
// task is probing, but not for a segment while recording. Exactly 16 MiB passes and one byte more
// fails.
TEST_F(MediaTransport, ManifestsAndProbingBodiesStopAt16MiB)
{
    const int64_t limit = 16 * 1024 * 1024;
    const std::string exact = servers->file("exact.m3u8", std::string(limit, '#'));
    const std::string over = servers->file("over.m3u8", std::string(limit + 1, '#'));
    Transport& t = transport();
    EXPECT_EQ(t.fetch(exact, 0, -1, false, FetchKind::Manifest).bytes, limit);
    EXPECT_EQ(failureOf([&] { t.fetch(over, 0, -1, false, FetchKind::Manifest); }),
              (Refusal{"Media manifest exceeds 16 MiB", FailureKind::UnsupportedSource}));
    EXPECT_EQ(t.fetch(over, 0, -1, false).bytes, limit + 1);  // a segment while recording
    {
        // The snapshot is shared with other threads, so its state is changed under the control's
        // mutex. The lock is released at the end of the block, before the fetch that has to look
        // at the state.
        std::lock_guard lock(control->mutex);
        control->snapshot.state = "probing";
    }
    EXPECT_EQ(failureOf([&] { t.fetch(over, 0, -1, false); }),
              (Refusal{"Media inspection metadata exceeds 16 MiB", FailureKind::UnsupportedSource}));
}

// tulvo.getVersion over the RPC server: it still runs and answers.
bool rpcAnswers(int port)
{
    // Uses curl directly and not the Transport, which would refuse this address.
    CURL* easy = curl_easy_init();
    std::string body;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/jsonrpc";
    const char* request = R"({"jsonrpc":"2.0","id":1,"method":"tulvo.getVersion"})";
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // libcurl keeps the pointer and does not copy the text, so it has to stay valid until the
    // transfer is done; a string literal does.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    // The plus sign turns the lambda into a plain function pointer, which a variadic C function
    // needs. Returning less than size * count would make curl abort the transfer.
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    const CURLcode code = curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    return code == CURLE_OK && body.find("\"version\"") != std::string::npos;
}

// Runs a real RPC server as the target and asks for it directly, through a redirect and through a
// proxy. The refusal has to come before a request is sent, which is checked by the server still
// being alive and by the access log.
TEST_F(MediaTransport, LocalServicesAreRefused)
{
    // Home, configuration and state directories all lie here, so the started program neither reads
    // nor changes those of the user.
    test::TempDir home;
    test::Process tulvex({TULVEX_BINARY, "--no-conf", "--enable-rpc", "--rpc-listen-port=" + std::to_string(servers->rpcPort),
                          "-d", home / "dl", "--console-log-level=notice"},
                         {}, {"HOME=" + home.path(), "XDG_CONFIG_HOME=" + home / "config", "XDG_STATE_HOME=" + home / "state"});
    // Reads the program's output until it reports that it listens; a request sent earlier could
    // fail for that reason alone.
    while (tulvex.readLine().find("RPC: listening") == std::string::npos) {
    }
    ASSERT_TRUE(rpcAnswers(servers->rpcPort));

    // The listener stands for this process's own: its requests must not reach it.
    test::OwnListener rpcServer(servers->rpcPort);
    // With five tries and a wait of 60 s, a single retry would take longer than the 50 s allowed
    // below, so a retried refusal is noticed.
    options.set("max-tries", "5");
    options.set("retry-wait", "60");
    Transport& t = transport();  // a loopback source: only the RPC port is out of bounds
    const std::string rpcUrl = "http://127.0.0.1:" + std::to_string(servers->rpcPort) + "/jsonrpc";
    const auto began = Clock::now();
    // The second URL is harmless itself but redirects to the RPC port. The rule must be applied to
    // each hop, and the message names the address that was refused, without its query.
    for (const std::string& url : {rpcUrl + "?method=tulvo.shutdown&id=1", servers->nginx("/to-rpc")}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(failureOf([&] { t.fetch(url, 0, -1, false); }),
                  (Refusal{"Media URL targets a local service: " + rpcUrl, FailureKind::UnsupportedSource}));
    }
    EXPECT_LT(Clock::now() - began, 50s) << "a refusal was retried";
    int status = 0;
    // With WNOHANG, waitpid() returns 0 while the child still runs. Had tulvo.shutdown reached it,
    // the child would be ending.
    EXPECT_EQ(waitpid(tulvex.pid(), &status, WNOHANG), 0) << "the RPC server ran the method";
    EXPECT_TRUE(rpcAnswers(servers->rpcPort));

    // A public presentation reaches no local address at all.
    const std::string url = servers->file("public-source.bin", "p");
    // From here on t is no longer valid, as the fixture replaced its transport. The source is now
    // a public address, so even the plain nginx on loopback is out of bounds.
    Transport& publicTask = transport("http://198.51.100.7/index.m3u8");
    EXPECT_EQ(failureOf([&] { publicTask.fetch(url, 0, -1, false); }),
              (Refusal{"Media URL targets a local service: " + url, FailureKind::UnsupportedSource}));
    EXPECT_EQ(failureOf([&] { publicTask.fetch(servers->nginx6("/public-source.bin"), 0, -1, false); }).second, FailureKind::UnsupportedSource);
    // Through a proxy the target is judged by the address the URL names.
    options.set("all-proxy", "http://127.0.0.1:9");
    // With a proxy the connection goes to the proxy's address, so checking the peer alone would
    // let the target through. The proxy named here need not exist, because the refusal precedes
    // the connection.
    Transport& proxied = transport();
    EXPECT_EQ(failureOf([&] { proxied.fetch(rpcUrl, 0, -1, false); }),
              (Refusal{"Media URL targets a local service: " + rpcUrl, FailureKind::UnsupportedSource}));
    Transport& proxiedPublic = transport("http://198.51.100.7/index.m3u8");
    EXPECT_EQ(failureOf([&] { proxiedPublic.fetch("http://[::1]:8080/x", 0, -1, false); }).second, FailureKind::UnsupportedSource);
    // Removed again, or the marker fetch below would go to the proxy.
    options.erase("all-proxy");

    Transport& localTask = transport();
    localTask.fetch(servers->file("public-marker.bin", "m"), 0, -1, false);
    ASSERT_TRUE(waitForLines(servers->accessLog, "/public-marker.bin", 1));
    // The marker's line is in the log by now, so a request made by the public task would be there
    // too.
    EXPECT_EQ(countLines(servers->accessLog, "/public-source.bin"), 0);
}

// Twelve listed segments are fetched in order while the transport fetches up to seven ahead. The
// test checks the window, that each prefetched file becomes the published one, and that no segment
// is requested twice.
TEST_F(MediaTransport, PrefetchRunsAheadIntoTheFilesLaterFetchesPublish)
{
    options.set("max-connection-per-server", "16");
    options.set("max-tries", "2");
    streaming::HlsMediaPlaylist listed;
    std::vector<std::string> bodies;
    for (int i = 0; i < 12; ++i) {
        bodies.push_back(test::patternBytes(40000, static_cast<size_t>(i)));
        streaming::HlsSegment segment;
        segment.uri = servers->file("seg" + std::to_string(i) + ".ts", bodies.back());
        listed.segments.push_back(segment);
    }
    // A segment whose first answer fails: its prefetch is discarded, the caller fetches it again.
    listed.segments[3].uri = servers->fault("/missing-once");
    // Copied after segment 3 was redirected to the fault server. The shared playlist is const, so
    // it stays as it is while transfers use it.
    const auto playlist = std::make_shared<const streaming::HlsMediaPlaylist>(listed);
    struct Entry {
        std::string url;
    };
    std::vector<Entry> entries;
    for (const streaming::HlsSegment& segment : listed.segments)
        entries.push_back({segment.uri});
    Transport& t = transport();
    // Sixteen connections are allowed, yet the limit is 7. With 3 connections it is 2 and with 1
    // it is 0, as checked further down.
    EXPECT_EQ(t.prefetchLimit(), 7);
    // The playlist has to be known before the first fetch, since it is what tells which URLs come
    // next.
    t.recordPlaylist(servers->nginx("/index.m3u8"), playlist);

    // Fetching segment 0 starts segments 1 to 7. Nothing collects them until they are asked for,
    // so the number in flight is exact here.
    t.fetch(entries[0].url, 0, -1, true);
    EXPECT_EQ(t.prefetchesInFlight(), 7);
    EXPECT_EQ(control->connections.load(), 7);
    auto partialOf = [&](int i) { return cacheDir() + "/" + cacheKey(entries[i].url, 0, -1) + ".partial"; };
    // The inode of each partial file is noted. A rename keeps it, while a copy would get a new
    // one, so comparing it later shows how the file was published.
    std::map<int, ino_t> inodes;
    for (int i = 1; i <= 7; ++i) {
        struct stat info {};
        ASSERT_EQ(stat(partialOf(i).c_str(), &info), 0) << i;
        inodes[i] = info.st_ino;
    }
    // Segment 8 lies beyond the window of seven and must not have been started.
    EXPECT_FALSE(std::filesystem::exists(partialOf(8)));

    for (int i = 1; i < 12; ++i) {
        SCOPED_TRACE(i);
        const Resource resource = t.fetch(entries[i].url, 0, -1, true);
        // Each fetch takes one prefetch out of the window and may start the next one, but the
        // limit holds throughout.
        EXPECT_LE(t.prefetchesInFlight(), 7);
        // Segment 3 comes from the fault server and has 100000 bytes of its own, so it is compared
        // by size and not with bodies[3].
        if (i == 3) {
            EXPECT_EQ(resource.bytes, 100000);
            continue;
        }
        EXPECT_EQ(test::readFile(resource.path), bodies[i]);
        // Only segments 1 to 7 were started when the inodes were read; the later ones are checked
        // by content alone.
        if (inodes.contains(i)) {
            struct stat info {};
            ASSERT_EQ(stat(resource.path.c_str(), &info), 0);
            EXPECT_EQ(info.st_ino, inodes[i]) << "the prefetched file was copied";
        }
    }
    EXPECT_EQ(t.prefetchesInFlight(), 0);
    for (int i = 0; i < 12; ++i) {
        if (i != 3) {
            EXPECT_TRUE(waitForLines(servers->accessLog, "/seg" + std::to_string(i) + ".ts", 1));
        }
    }
    // The marker follows all segment fetches, so a duplicate request for a segment would be in the
    // log before it.
    t.fetch(servers->file("prefetch-marker.bin", "m"), 0, -1, false);
    ASSERT_TRUE(waitForLines(servers->accessLog, "/prefetch-marker.bin", 1));
    for (int i = 0; i < 12; ++i) {
        if (i != 3) {
            EXPECT_EQ(countLines(servers->accessLog, "/seg" + std::to_string(i) + ".ts"), 1) << i;
        }
    }
    t.fetch(servers->fault("/echo?after-prefetch"), 0, -1, false);
    // Two requests: the prefetch that got the failing answer and the caller's own fetch that
    // replaced it.
    EXPECT_EQ(servers->requestsUntil("/echo?after-prefetch", "/missing-once"), 2);

    // One connection is needed for the caller itself, which leaves none for fetching ahead, even
    // with a playlist recorded.
    options.set("max-connection-per-server", "1");
    Transport& single = transport();
    EXPECT_EQ(single.prefetchLimit(), 0);
    single.recordPlaylist(servers->nginx("/index.m3u8"), playlist);
    single.fetch(entries[0].url, 0, -1, true);
    EXPECT_EQ(single.prefetchesInFlight(), 0);
}


// ---- the playlist index ----

TEST_F(MediaTransport, PlaylistsTheClientReadDrivePrefetching)
{
    // Three connections leave two for prefetching, which the count after the first fetch confirms.
    options.set("max-connection-per-server", "3");
    test::makeFixtures("ts");
    // Served as /index-ts, so that a fixture name such as "ts/x.ts" becomes a served path by
    // putting "/index-" in front of it.
    std::filesystem::copy(test::fixturePath("ts"), servers->root() + "/index-ts");
    Transport& t = transport();
    const std::string playlistUrl = servers->nginx("/index-ts/index.m3u8");
    t.recordPlaylist(playlistUrl, std::make_shared<const streaming::HlsMediaPlaylist>(streaming::parseHlsMedia(
                                      test::readFile(test::fixturePath("ts/index.m3u8")), playlistUrl)));
    // A set is sorted by name, and the fetches below take that as the order of the playlist.
    const std::set<std::string> segmentSet = test::fixtureFiles("ts", ".ts");
    const std::vector<std::string> segments(segmentSet.begin(), segmentSet.end());
    ASSERT_GE(segments.size(), 4u);
    t.fetch(servers->nginx("/index-" + segments[0]), 0, -1, true);
    EXPECT_EQ(t.prefetchesInFlight(), 2);
    for (size_t i = 1; i < segments.size(); ++i) {
        const Resource segment = t.fetch(servers->nginx("/index-" + segments[i]), 0, -1, true);
        EXPECT_EQ(test::readFile(segment.path), test::readFile(test::fixturePath(segments[i])));
    }
    t.fetch(servers->file("index-marker.bin", "m"), 0, -1, false);
    ASSERT_TRUE(waitForLines(servers->accessLog, "/index-marker.bin", 1));
    for (const std::string& name : segments)
        EXPECT_EQ(countLines(servers->accessLog, "/index-" + name), 1) << name;

    // Playlists written here: what each one makes prefetching do after a fetch of one entry.
    const std::string body = test::patternBytes(3000, 7);
    std::filesystem::create_directories(servers->root() + "/pl");
    servers->file("pl/r.bin", body);
    servers->file("pl/a.bin", body);
    servers->file("pl/b.bin", body);
    // No end tag here: a case that needs a finished playlist adds #EXT-X-ENDLIST itself.
    const std::string head = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    const struct {
        const char* name;
        std::string text;
        const char* endTime;  // media-end-time
        std::string firstPath;
        // Inclusive range of the first fetch. In the first case a BYTERANGE of 1000@0 gives 0 to
        // 999; the entry after it, 500 without an offset, goes on where that one ended and so
        // covers 1000 to 1499.
        int64_t first, last;
        // Prefetches expected after the first fetch. The limit is 2, so these numbers are set by
        // how many entries follow in the playlist and by media-end-time.
        int inFlight;
        std::string nextPath;  // fetched after, served by its prefetch
        int64_t nextFirst, nextLast;
    } cases[] = {
        {"byte ranges with and without an offset",
         head + "#EXTINF:1,\n#EXT-X-BYTERANGE:1000@0\nr.bin\n#EXTINF:1,\n#EXT-X-BYTERANGE:500\r\nr.bin\n", "0",
         "/pl/r.bin", 0, 999, 1, "/pl/r.bin", 1000, 1499},
        {"a fetch further down the playlist than the last one",
         head + "#EXTINF:1,\na.bin\n#EXTINF:1,\nb.bin\n#EXTINF:1,\n#EXT-X-BYTERANGE:100@0\nr.bin\n", "0",
         "/pl/b.bin", 0, -1, 1, "/pl/r.bin", 0, 99},
        {"nothing that starts at media-end-time or later",
         head + "#EXTINF:1,\na.bin\n#EXTINF:1,\nb.bin\n#EXT-X-ENDLIST\n", "1", "/pl/a.bin", 0, -1, 0, "", 0, 0},
        {"a segment no playlist lists", head + "#EXTINF:1,\na.bin\n#EXTINF:1,\nb.bin\n", "0", "/pl/r.bin", 0, -1, 0,
         "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the transport is made. With targets of one second each, "1" excludes the
        // second segment, which starts exactly there, while the cases with "0" fetch ahead without
        // such a bound.
        options.set("media-end-time", c.endTime);
        Transport& fresh = transport();
        const std::string url = servers->nginx("/pl/index.m3u8");
        fresh.recordPlaylist(url,
                             std::make_shared<const streaming::HlsMediaPlaylist>(streaming::parseHlsMedia(c.text, url)));
        fresh.fetch(servers->nginx(c.firstPath), c.first, c.last, true);
        EXPECT_EQ(fresh.prefetchesInFlight(), c.inFlight);
        // An empty path marks the cases in which nothing was fetched ahead, so there is no
        // prefetch to take over.
        if (!c.nextPath.empty()) {
            const Resource next = fresh.fetch(servers->nginx(c.nextPath), c.nextFirst, c.nextLast, true);
            // With both ends inclusive, 1000 to 1499 is 1499 - 1000 + 1 = 500 bytes. A last of -1
            // stands for the whole body.
            EXPECT_EQ(test::readFile(next.path),
                      c.nextLast < 0 ? body : body.substr(static_cast<size_t>(c.nextFirst),
                                                          static_cast<size_t>(c.nextLast - c.nextFirst + 1)));
            // The next fetch took the prefetch over, and the playlist has no entry after it that
            // could start another.
            EXPECT_EQ(fresh.prefetchesInFlight(), 0);
        }
    }
}

// ---- HLS AES-128 ----

constexpr const char* kAesKeyHex = "30313233343536373839616263646566";  // "0123456789abcdef"
constexpr const char* kAesIvHex = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kWrongKeyHex = "66656463626139383736353433323130";
constexpr const char* kOtherWrongKeyHex = "00112233445566778899aabbccddeeff";

std::array<uint8_t, 16> bytesOf(const char* hex)
{
    return decodeHex16(hex);
}

// The segment as openssl decrypts it with the fixture's key and IV.
std::string opensslClear(const std::string& segment)
{
    // Written next to the segment and removed once it is read, under a suffix that
    // hasDecryptedCopies() does not look for.
    const std::string out = segment + ".openssl";
    const std::string command = std::string("openssl aes-128-cbc -d -K ") + kAesKeyHex + " -iv " + kAesIvHex +
                                " -in '" + segment + "' -out '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::string clear = test::readFile(out);
    std::filesystem::remove(out);
    return clear;
}

// Looks for the finished copy and for the unfinished one, since a failed decryption must leave
// neither behind.
bool hasDecryptedCopies(const std::string& segment)
{
    return std::filesystem::exists(segment + ".clear") || std::filesystem::exists(segment + ".clear.partial");
}

// The encrypted segments of the fixture, served under `folder`, with copies in the test's directory.
std::vector<std::string> aesSegments(const std::string& root, const std::string& folder, const std::string& work)
{
    // Copies the encrypted segments into the test's own directory, where decrypted files may be
    // created beside them. The returned order is the sorted order of the names.
    test::makeFixtures("aes");
    // The folder is copied once only, because std::filesystem::copy would fail on files that are
    // already there.
    if (!std::filesystem::exists(root + "/" + folder))
        std::filesystem::copy(test::fixturePath("aes"), root + "/" + folder);
    std::vector<std::string> paths;
    for (const std::string& name : test::fixtureFiles("aes", ".ts")) {
        // The names start with "aes/", four characters that substr(4) removes, so the copy lies
        // directly in the working directory.
        const std::string path = work + "/" + folder + "-" + name.substr(4);
        std::filesystem::copy_file(test::fixturePath(name), path, std::filesystem::copy_options::overwrite_existing);
        paths.push_back(path);
    }
    return paths;
}

// openssl serves as the reference for the good case. The failing ones check the message, that no
// output is left, and that the encrypted input is unchanged.
TEST_F(MediaTransport, DecryptFileMatchesOpensslAndFailsCleanly)
{
    const std::vector<std::string> segments = aesSegments(servers->root(), "aes-file", work.path());
    ASSERT_GE(segments.size(), 2u);
    for (const std::string& segment : segments) {
        const std::string clear = decryptFile(segment, bytesOf(kAesKeyHex), bytesOf(kAesIvHex), *control);
        EXPECT_EQ(clear, segment + ".clear");
        EXPECT_EQ(test::readFile(clear), opensslClear(segment));
        EXPECT_FALSE(std::filesystem::exists(segment + ".clear.partial"));
        std::filesystem::remove(clear);
    }

    const std::string encrypted = test::readFile(segments[0]);
    // Seven bytes less leaves a length that is no multiple of 16, so the last block is incomplete.
    test::writeFile(work / "truncated.ts", encrypted.substr(0, encrypted.size() - 7));
    // Sixteen bytes less still leaves whole blocks. The padding went with the last one, so the cut
    // shows only when the new last block is checked for valid padding.
    test::writeFile(work / "block-short.ts", encrypted.substr(0, encrypted.size() - 16));
    const struct {
        const char* name;
        std::string path;
        const char* key;
        bool stop;
        const char* error;
    } cases[] = {
        {"wrong key", segments[0], kWrongKeyHex, false, "Invalid HLS AES-128 padding"},
        {"input cut inside a block", work / "truncated.ts", kAesKeyHex, false, "Invalid HLS AES-128 padding"},
        {"input cut at a block boundary", work / "block-short.ts", kAesKeyHex, false, "Invalid HLS AES-128 padding"},
        {"missing input", work / "missing.ts", kAesKeyHex, false, "HLS decryption interrupted or unreadable input"},
        {"stop requested", segments[0], kAesKeyHex, true, "HLS decryption interrupted or unreadable input"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = test::readFile(c.path);
        // Set for each case and cleared again after the loop, as decryptFile() looks at the same
        // control each time.
        control->stop.store(c.stop ? 1 : 0);
        EXPECT_EQ(failureOf([&] { decryptFile(c.path, bytesOf(c.key), bytesOf(kAesIvHex), *control); }).first,
                  c.error);
        EXPECT_FALSE(hasDecryptedCopies(c.path));
        EXPECT_EQ(test::readFile(c.path), before);
    }
    control->stop.store(0);
}

// The flag after the IV decides what becomes of a fetched key. With true it stays in the cache and
// serves later segments; with false, as for a live presentation, it is fetched for each segment
// and its file is removed.
TEST_F(MediaTransport, PlaylistKeyIsFetchedOnceThroughTheCacheAndKeptPrivate)
{
    const std::vector<std::string> segments = aesSegments(servers->root(), "aes-key", work.path());
    test::writeFile(servers->root() + "/aes-key/once.bin", "0123456789abcdef");
    test::writeFile(servers->root() + "/aes-key/each.bin", "0123456789abcdef");
    const std::string onceUrl = servers->nginx("/aes-key/once.bin");
    const std::string eachUrl = servers->nginx("/aes-key/each.bin");
    const auto iv = bytesOf(kAesIvHex);

    Transport& t = transport();
    for (const std::string& segment : segments) {
        // The same segment is decrypted twice, once with each key URL, so both ways have to give
        // what openssl gives.
        EXPECT_EQ(test::readFile(t.decrypt(segment, onceUrl, iv, true, "")), opensslClear(segment));
        EXPECT_EQ(test::readFile(t.decrypt(segment, eachUrl, iv, false, "")), opensslClear(segment));
        std::filesystem::remove(segment + ".clear");
    }
    // A kept key is named like any other fetched resource and is readable by its owner only.
    const std::string kept = cacheDir() + "/" + cacheKey(onceUrl, 0, -1) + "-" + sha256Hex("0123456789abcdef");
    EXPECT_EQ(modeOf(kept), 0600u);
    // The first 64 characters of a cached file's name are the request key in hex, so comparing
    // them finds a leftover whatever its digest is.
    const std::string eachKey = cacheKey(eachUrl, 0, -1);
    for (const auto& entry : std::filesystem::directory_iterator(cacheDir()))
        EXPECT_NE(entry.path().filename().string().substr(0, 64), eachKey) << "a key of a live presentation stayed";
    t.fetch(servers->file("aes-key-marker.bin", "m"), 0, -1, false);
    ASSERT_TRUE(waitForLines(servers->accessLog, "/aes-key-marker.bin", 1));
    // One request for the kept key however many segments there are, against one for each segment
    // when it is not kept.
    EXPECT_EQ(countLines(servers->accessLog, "/aes-key/once.bin"), 1);
    EXPECT_EQ(countLines(servers->accessLog, "/aes-key/each.bin"), static_cast<int>(segments.size()));

    // One byte more than AES-128 uses. It has to be refused, not cut to 16.
    test::writeFile(servers->root() + "/aes-key/long.bin", "0123456789abcdefX");
    test::writeFile(servers->root() + "/aes-key/wrong.bin", "fedcba9876543210");
    const struct {
        const char* name;
        const char* keyPath;
        bool persistent;
        const char* error;
    } cases[] = {
        {"a 17-byte key", "/aes-key/long.bin", true, "HLS AES-128 key must contain 16 bytes"},
        {"a 17-byte key of a live presentation", "/aes-key/long.bin", false, "HLS AES-128 key must contain 16 bytes"},
        {"a wrong key", "/aes-key/wrong.bin", true, "Invalid HLS AES-128 padding"},
        {"a wrong key of a live presentation", "/aes-key/wrong.bin", false, "Invalid HLS AES-128 padding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Transport& fresh = transport();
        EXPECT_EQ(failureOf([&] { fresh.decrypt(segments[0], servers->nginx(c.keyPath), iv, c.persistent, ""); }).first,
                  c.error);
        EXPECT_FALSE(hasDecryptedCopies(segments[0]));
        // The key's file has to go when decryption fails as well, not just after a success.
        if (!c.persistent) {
            const std::string key = cacheKey(servers->nginx(c.keyPath), 0, -1);
            for (const auto& entry : std::filesystem::directory_iterator(cacheDir()))
                EXPECT_NE(entry.path().filename().string().substr(0, 64), key);
        }
    }
}

// Keys can come with the plan in media-input. Those that fit the key URI are tried in turn, and
// padding tells a wrong one from a right one; the key is fetched only when no plan key is a
// candidate.
TEST_F(MediaTransport, PlanKeysAreTriedWithoutFetchingTheKey)
{
    const std::vector<std::string> segments = aesSegments(servers->root(), "aes-plan", work.path());
    // Never served: a fetch of the key would fail the decryption with a 404.
    const std::string keyUri = servers->nginx("/aes-plan/absent.bin");
    const std::string otherUri = servers->nginx("/aes-plan/other.bin");
    // Builds one key entry of the plan. An empty url fits any key URI, and an empty iv means that
    // the caller's IV is used.
    auto key = [](const std::string& url, const char* hex, const std::string& iv) {
        return nlohmann::json{{"url", url}, {"key", hex}, {"iv", iv}};
    };
    // Stands in for a caller that does not know the right IV, so that case can succeed only
    // through the IV in the plan.
    const std::array<uint8_t, 16> zeroIv{};
    const struct {
        const char* name;
        nlohmann::json keys;
        bool callerIv;  // the caller passes the right IV, else zeros
        const char* error;  // empty: decrypts as openssl does
    } cases[] = {
        {"one right key for any URI", {key("", kAesKeyHex, "")}, true, ""},
        {"a right key named for the URI with its own IV", {key(keyUri, kAesKeyHex, kAesIvHex)}, false, ""},
        {"a wrong key before the right one", {key("", kWrongKeyHex, ""), key("", kAesKeyHex, "")}, true, ""},
        {"one wrong key fails with its own error", {key("", kWrongKeyHex, "")}, true, "Invalid HLS AES-128 padding"},
        {"two wrong keys",
         {key("", kWrongKeyHex, ""), key(keyUri, kOtherWrongKeyHex, "")},
         true,
         "No supplied AES key produced readable media"},
        {"a key for another URI is not a candidate", {key(otherUri, kAesKeyHex, "")}, true,
         ": HTTP 404 Not Found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The plan is set anew for each case, ahead of the transport that reads it.
        options.set("media-input", nlohmann::json{{"manifests", nlohmann::json::array()},
                                                  {"tracks", nlohmann::json::array()},
                                                  {"keys", c.keys}}
                                       .dump());
        Transport& t = transport();
        for (const std::string& segment : segments) {
            const auto iv = c.callerIv ? bytesOf(kAesIvHex) : zeroIv;
            // One segment is enough to see a failure, so these cases leave the loop after the
            // first.
            if (*c.error != '\0') {
                const std::string error = failureOf([&] { t.decrypt(segment, keyUri, iv, true, ""); }).first;
                // Searched for and not compared, because the HTTP error begins with the URL of the
                // key.
                EXPECT_NE(error.find(c.error), std::string::npos) << error;
                EXPECT_FALSE(hasDecryptedCopies(segment));
                break;
            }
            EXPECT_EQ(test::readFile(t.decrypt(segment, keyUri, iv, true, "")), opensslClear(segment));
        }
    }
    // A plan with a wrong key stays in force for the next check: were the key applied to a segment
    // that names none, decryption would fail.
    options.set("media-input", nlohmann::json{{"manifests", nlohmann::json::array()},
                                              {"tracks", nlohmann::json::array()},
                                              {"keys", {key("", kWrongKeyHex, "")}}}
                                   .dump());
    // A segment that names no key: returned as it is when FFmpeg reads it, with or without plan keys.
    const std::string clear = work / "clear.ts";
    test::writeFile(clear, opensslClear(segments[0]));
    const std::array<uint8_t, 16> iv{};
    EXPECT_EQ(transport().decrypt(clear, "", iv, true, ""), clear);
    options.erase("media-input");
    // The segment is in fact encrypted here, yet it comes back under its own path: without a key
    // URI and without plan keys, nothing is attempted.
    EXPECT_EQ(transport().decrypt(segments[0], "", iv, true, ""), segments[0]);
    EXPECT_FALSE(hasDecryptedCopies(clear));
}

}  // namespace
}  // namespace tulvo::media
