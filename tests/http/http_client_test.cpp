// The HttpClient and Transfer against real servers on loopback: many transfers
// at once, an idle stall, back-pressure, cancellation, shutdown in flight.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <curl/curl.h>
#include <fstream>

#include "core/error.h"
#include "servers.h"
#include "transfer_fixture.h"

namespace tulvo::test {
namespace {

namespace asio = boost::asio;

// User and system time used so far by all threads of this process, child servers not included. The
// total only grows, so a caller takes it twice and uses the difference.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts the entries of /proc/self/fd. The result is three too high, for the two dot entries and
// the descriptor opendir itself holds, so it serves for comparing two moments and not as an
// absolute count. It is 0 if the directory cannot be opened.
size_t openDescriptors()
{
    size_t count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++count;
        }
        closedir(dir);
    }
    return count;
}

class HttpClientTest : public CurlTest {};

// The files grow from 1000 bytes to 1000 + 199 * 1531 = 305669 bytes, each made with its own seed,
// so a body that was cut short, mixed with another or given to the wrong transfer does not compare
// equal.
TEST_F(HttpClientTest, TwoHundredConcurrentTransfersCompleteWithTheirBytes)
{
    TempDir dir;
    std::vector<std::string> contents;
    for (size_t i = 0; i < 200; ++i) {
        contents.push_back(patternBytes(1000 + i * 1531, i));
        writeFile(dir.file("f" + std::to_string(i)), contents.back());
    }
    Nginx nginx(dir, dir.path());
    std::vector<std::shared_ptr<Recorder>> transfers;
    for (size_t i = 0; i < contents.size(); ++i) {
        transfers.push_back(request(nginx.httpUrl("/f" + std::to_string(i))));
    }
    for (auto& t : transfers) {
        t->start();
    }
    ASSERT_TRUE(runToEnd(transfers));
    for (size_t i = 0; i < transfers.size(); ++i) {
        EXPECT_EQ(transfers[i]->code, 0) << i << ": " << transfers[i]->errorBuffer();
        EXPECT_EQ(transfers[i]->finishedCalls, 1) << i;
        EXPECT_TRUE(transfers[i]->body == contents[i]) << "bytes of transfer " << i;
        EXPECT_EQ(transfers[i]->responseCode(), 200);
        EXPECT_EQ(transfers[i]->ipFamily(), 4);
        EXPECT_FALSE(transfers[i]->added());
    }
}

// The request asks for a ten-second stall after 65536 of 300000 bytes. A loop that kept waking up
// meanwhile would use CPU time close to those ten seconds; one that sleeps until there is
// something to read stays far below the limit of one second.
TEST_F(HttpClientTest, ATransferStalledByTheServerCostsNoCpu)
{
    PythonServer server("stall");
    auto transfer = request(server.url("/stall?size=300000&first=65536&seconds=10"));
    transfer->start();

    // The server says when it starts stalling; CPU time is taken from there
    // to the end of the transfer.
    asio::posix::stream_descriptor out(loop, ::dup(server.process().stdoutFd()));
    // The read refers to this buffer until it completes. The descriptor above is a duplicate
    // because the stream object closes what it owns, and the server object's own one must stay
    // open.
    asio::streambuf lines;
    double atStall = -1;
    asio::async_read_until(out, lines, "STALLING\n",
                           [&](const boost::system::error_code& ec, size_t) {
                               if (!ec) {
                                   atStall = cpuSeconds();
                               }
                           });
    ASSERT_TRUE(runToEnd({transfer}));
    // Taken before any check, so that building and comparing the expected bytes is not counted.
    double atEnd = cpuSeconds();
    ASSERT_GE(atStall, 0) << "the server never stalled";
    EXPECT_EQ(transfer->code, 0) << transfer->errorBuffer();
    EXPECT_TRUE(transfer->body == patternBytes(300000));
    EXPECT_LT(atEnd - atStall, 1.0) << "CPU seconds used while the server stalled";
}

// One protocol to run the flow test with. The name becomes part of the test's name, where
// GoogleTest accepts only letters, digits and underscores.
struct FlowCase {
    const char* name;
    bool http2;
};

class HttpClientFlowTest : public CurlTest, public ::testing::WithParamInterface<FlowCase> {};

// Back-pressure pauses transfers from inside their body callback and resumes
// them from later loop turns; one transfer is cancelled from inside its body
// callback. Every file must hold exactly the bytes the server sent, in order.
TEST_P(HttpClientFlowTest, PauseResumeAndCancelLeaveByteExactFiles)
{
    TempDir dir;
    Certificate certificate = makeCertificate(dir);
    const std::string source = patternBytes(6 * 1024 * 1024 + 123);
    writeFile(dir.file("big"), source);
    Nginx nginx(dir, dir.path(), &certificate);
    Options options(global);
    options.set("ca-certificate", certificate.cert);
    std::string url = GetParam().http2 ? nginx.httpsUrl("/big") : nginx.httpUrl("/big");

    constexpr int pausing = 3;
    std::vector<std::shared_ptr<Recorder>> transfers;
    std::vector<std::unique_ptr<std::ofstream>> files;
    std::vector<int> pauses(pausing + 1, 0);
    std::vector<std::unique_ptr<asio::steady_timer>> timers;
    size_t cancelledBytes = 0;
    for (int i = 0; i <= pausing; ++i) {
        auto transfer = request(url, &options);
        files.push_back(std::make_unique<std::ofstream>(dir.file("out" + std::to_string(i)), std::ios::binary));
        timers.push_back(std::make_unique<asio::steady_timer>(loop));
        // The hook is stored in the transfer itself, so a shared pointer in it would keep the
        // transfer alive for good. The resume steps use the weak one too, as they may run after
        // the transfer is gone.
        std::weak_ptr<Recorder> weak = transfer;
        std::ofstream* file = files.back().get();
        asio::steady_timer* timer = timers.back().get();
        transfer->finishedHook = [file] { file->flush(); };
        if (i < pausing) {
            // The index is copied because the loop variable is gone when the hook runs, while
            // pauses is referred to and never resized. Each hook keeps its own count of calls
            // between deliveries, hence mutable.
            transfer->bodyHook = [&, i, weak, file, timer, calls = 0](const char* data, size_t size) mutable {
                // Every third delivery is refused; the resume comes from the
                // loop, by a posted step or by a short timer.
                if (++calls % 3 == 0) {
                    ++pauses[i];
                    // Refusals fall on calls 3, 6, 9, 12 and so on, so the two ways of resuming
                    // take turns: call 3 uses the timer, call 6 the posted step, call 9 the timer
                    // again.
                    if (calls % 2 == 0) {
                        asio::post(loop, [weak] {
                            if (auto t = weak.lock()) t->setPaused(false);
                        });
                    } else {
                        timer->expires_after(std::chrono::milliseconds(1));
                        timer->async_wait([weak](const boost::system::error_code& ec) {
                            if (auto t = weak.lock(); t && !ec) t->setPaused(false);
                        });
                    }
                    // Nothing has been written at this point. curl keeps a refused block and
                    // delivers it again after the resume, so writing it here as well would put the
                    // same bytes into the file twice.
                    return http::Transfer::pauseReceiving;
                }
                file->write(data, static_cast<std::streamsize>(size));
                return size;
            };
        } else {
            transfer->bodyHook = [weak, file, &cancelledBytes](const char* data, size_t size) {
                file->write(data, static_cast<std::streamsize>(size));
                cancelledBytes += size;
                if (cancelledBytes >= 1024 * 1024) {
                    weak.lock()->cancel();
                    weak.lock()->cancel();  // a second cancel changes nothing
                    file->flush();
                }
                // The delivery is accepted in full, so that the transfer ends through the cancel
                // and not through a write error from curl.
                return size;
            };
        }
        transfers.push_back(transfer);
    }
    for (auto& t : transfers) {
        t->start();
    }
    // The cancelled transfer never reports an end, so it is left out here and its departure from
    // the client is awaited separately below.
    std::vector<std::shared_ptr<Recorder>> pausingOnes(transfers.begin(), transfers.begin() + pausing);
    ASSERT_TRUE(runToEnd(pausingOnes));
    auto cancelled = transfers[pausing];
    ASSERT_TRUE(runUntil([&] { return !cancelled->added(); }));
    for (int i = 0; i < pausing; ++i) {
        files[i]->flush();
        EXPECT_EQ(transfers[i]->code, 0) << transfers[i]->errorBuffer();
        EXPECT_GT(pauses[i], 0);
        EXPECT_TRUE(readFile(dir.file("out" + std::to_string(i))) == source) << "file " << i;
        // Without this check the second case would pass just as well if the connection had fallen
        // back to HTTP/1.1.
        if (GetParam().http2) {
            long version = 0;
            curl_easy_getinfo(transfers[i]->handle(), CURLINFO_HTTP_VERSION, &version);
            EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
        }
    }
    files[pausing]->flush();
    std::string partial = readFile(dir.file("out" + std::to_string(pausing)));
    EXPECT_TRUE(cancelled->cancelled());
    EXPECT_EQ(cancelled->finishedCalls, 0);
    EXPECT_EQ(partial.size(), cancelledBytes) << "nothing reaches a cancelled transfer";
    EXPECT_GE(partial.size(), 1024u * 1024u);
    EXPECT_LT(partial.size(), source.size());
    EXPECT_TRUE(partial == source.substr(0, partial.size())) << "the cancelled file is a prefix";
}

INSTANTIATE_TEST_SUITE_P(Protocols, HttpClientFlowTest,
                         ::testing::Values(FlowCase{"http1", false}, FlowCase{"http2_tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HttpClientTest, TransferStatesAndResults)
{
    TempDir dir;
    writeFile(dir.file("small"), patternBytes(5000));
    Nginx nginx(dir, dir.path());

    auto idle = std::make_shared<Recorder>(*client);
    idle->cancel();  // before start: nothing
    idle->setPaused(true);  // not added: nothing
    EXPECT_FALSE(idle->cancelled());
    EXPECT_FALSE(idle->paused());
    EXPECT_EQ(idle->responseCode(), 0);
    EXPECT_EQ(idle->ipFamily(), 0);

    // A refused body ends the request with curl's write error.
    auto refused = request(nginx.httpUrl("/small"));
    refused->bodyHook = [](const char*, size_t) { return size_t{0}; };
    // A missing file fails with curl's HTTP error and its text.
    auto missing = request(nginx.httpUrl("/none"));
    // Sockets that curl opens are close-on-exec.
    auto plain = request(nginx.httpUrl("/small"));
    int cloexec = -1;
    // The socket is asked for from inside the callback, while the connection is certainly in use.
    // The hook takes over the recording, so it has to append the bytes itself.
    plain->bodyHook = [&](const char* data, size_t size) {
        curl_socket_t socket = CURL_SOCKET_BAD;
        curl_easy_getinfo(plain->handle(), CURLINFO_ACTIVESOCKET, &socket);
        cloexec = fcntl(socket, F_GETFD) & FD_CLOEXEC;
        plain->body.append(data, size);
        return size;
    };
    for (auto& t : {refused, missing, plain}) {
        t->start();
    }
    ASSERT_TRUE(runToEnd({refused, missing, plain}));
    EXPECT_EQ(refused->code, CURLE_WRITE_ERROR);
    EXPECT_EQ(missing->code, CURLE_HTTP_RETURNED_ERROR);
    EXPECT_EQ(missing->responseCode(), 404);
    EXPECT_NE(std::string(missing->errorBuffer()), "");
    EXPECT_EQ(plain->code, 0);
    EXPECT_EQ(std::string(plain->errorBuffer()), "");
    EXPECT_TRUE(plain->body == patternBytes(5000));
    EXPECT_EQ(cloexec, FD_CLOEXEC);
    EXPECT_EQ(plain->effectiveUrl(), nginx.httpUrl("/small"));

    // A finished transfer may be started again and reports again.
    plain->body.clear();
    // A start does not set the counter of finished calls back, so the second report is recognised
    // by a count of 2. The body was cleared because deliveries are appended to it.
    plain->start();
    ASSERT_TRUE(runUntil([&] { return plain->finishedCalls == 2; }));
    EXPECT_TRUE(plain->body == patternBytes(5000));
}

// A body small enough for one delivery: curl finishes the request in the
// same turn as the cancel, so its completion message arrives while the
// transfer is cancelled; a later start reports normally again.
TEST_F(HttpClientTest, ACancelledTransferThatEndsAnywayIsNotReportedAndMayStartAgain)
{
    TempDir dir;
    writeFile(dir.file("tiny"), patternBytes(3000));
    Nginx nginx(dir, dir.path());
    auto transfer = request(nginx.httpUrl("/tiny"));
    transfer->bodyHook = [&](const char* data, size_t size) {
        transfer->body.append(data, size);
        transfer->cancel();
        return size;
    };
    transfer->start();
    ASSERT_TRUE(runUntil([&] { return !transfer->added(); }));
    // One more round of ready handlers, in which a late completion message would show up as a
    // finished call.
    loop.poll();
    EXPECT_TRUE(transfer->cancelled());
    EXPECT_EQ(transfer->finishedCalls, 0);
    EXPECT_EQ(transfer->body, patternBytes(3000));

    transfer->bodyHook = nullptr;
    transfer->body.clear();
    transfer->start();
    EXPECT_FALSE(transfer->cancelled());
    ASSERT_TRUE(runToEnd({transfer}));
    EXPECT_EQ(transfer->code, 0);
    EXPECT_EQ(transfer->body, patternBytes(3000));
}

TEST_F(HttpClientTest, OnFinishedMayStartAndDestroyOtherTransfers)
{
    TempDir dir;
    writeFile(dir.file("a"), patternBytes(70000));
    Nginx nginx(dir, dir.path());
    auto first = request(nginx.httpUrl("/a"));
    auto doomed = request(nginx.httpUrl("/a"));
    auto next = request(nginx.httpUrl("/a"));
    // The first delivery is refused and nobody resumes it, so this transfer is sure to be
    // unfinished when the first one ends.
    doomed->bodyHook = [](const char*, size_t) { return http::Transfer::pauseReceiving; };
    // Runs while the client is still reporting a finished transfer, so one transfer is removed and
    // another added in the middle of that work; neither may upset it.
    first->finishedHook = [&] {
        doomed.reset();  // still added: leaves the multi handle on destruction
        next->start();
    };
    first->start();
    doomed->start();
    ASSERT_TRUE(runToEnd({first, next}));
    EXPECT_EQ(next->code, 0);
    EXPECT_TRUE(next->body == patternBytes(70000));
}

TEST_F(HttpClientTest, ShutdownWithTransfersInFlight)
{
    struct Case {
        const char* name;
        bool destroyClientFirst;
    };
    const Case cases[] = {{"transfers destroyed after shutdown", false},
                          {"client destroyed before its transfers", true}};
    PythonServer server("stall");
    for (const Case& c : cases) {
        // The fixture's client goes first, so that the baseline holds none of a client's
        // descriptors; the count at the end is taken without a client too.
        client.reset();
        size_t before = openDescriptors();
        client = std::make_unique<http::HttpClient>(loop, global);
        std::vector<std::shared_ptr<Recorder>> transfers;
        for (int i = 0; i < 5; ++i) {
            transfers.push_back(request(server.url("/stall?size=200000&first=1000&seconds=30")));
            transfers.back()->start();
        }
        // Once each transfer has had a body call, each has an open connection with most of its
        // 200000 bytes outstanding, which is the state the shutdown is meant to meet.
        ASSERT_TRUE(runUntil([&] {
            for (auto& t : transfers) {
                if (t->bodyCalls == 0) return false;
            }
            return true;
        })) << c.name;
        client->shutdown();
        client->shutdown();  // harmless
        EXPECT_EQ(client->multiHandle(), nullptr);
        EXPECT_EQ(client->socketCount(), 0u);
        loop.poll();  // cancelled waits complete and do nothing
        if (c.destroyClientFirst) {
            // From here on the transfers outlive their client, so their destructors must not reach
            // for it.
            client.reset();
        } else {
            EXPECT_THROW(request(server.url("/x"))->start(), Error) << c.name;
        }
        for (auto& t : transfers) {
            EXPECT_EQ(t->finishedCalls, 0) << c.name;
        }
        transfers.clear();
        // Runs whatever the destructors left in the loop, because a handler that has not run yet
        // may still hold a descriptor.
        loop.poll();
        client.reset();
        EXPECT_EQ(openDescriptors(), before) << c.name << ": every connection is closed";
    }
}

TEST_F(HttpClientTest, IpFamilyFollowsThePeerAddress)
{
    struct Case {
        bool ipv6;
        int family;
    };
    for (const Case& c : {Case{false, 4}, Case{true, 6}}) {
        PythonServer server("echo", {}, c.ipv6);
        auto transfer = request(server.url("/x"));
        transfer->start();
        ASSERT_TRUE(runToEnd({transfer}));
        EXPECT_EQ(transfer->code, 0) << transfer->errorBuffer();
        EXPECT_EQ(transfer->ipFamily(), c.family) << server.url("/x");
    }
}

// Connections that curl keeps for reuse stay ours to close: they leave the
// socket map only when curl closes them, at the latest at shutdown.
TEST_F(HttpClientTest, ConnectionsKeptForReuseStayOpenUntilShutdown)
{
    PythonServer server("echo");
    struct Case {
        const char* keepAlive;
        size_t socketsAfterTransfer;
    };
    for (const Case& c : {Case{"true", 1}, Case{"false", 0}}) {
        client = std::make_unique<http::HttpClient>(loop, global);
        Options options(global);
        options.set("enable-http-keep-alive", c.keepAlive);
        auto first = request(server.url("/x"), &options);
        first->start();
        ASSERT_TRUE(runToEnd({first}));
        EXPECT_EQ(client->socketCount(), c.socketsAfterTransfer) << "keep-alive " << c.keepAlive;
        // A second request reuses the kept connection instead of opening one.
        auto second = request(server.url("/y"), &options);
        second->start();
        ASSERT_TRUE(runToEnd({second}));
        EXPECT_EQ(second->code, 0);
        // With keep-alive the count is still 1 after two requests, where a new connection beside
        // the kept one would make it 2. Without it the second connection is closed like the first
        // and the count returns to 0.
        EXPECT_EQ(client->socketCount(), c.socketsAfterTransfer) << "keep-alive " << c.keepAlive;
        client->shutdown();
        EXPECT_EQ(client->socketCount(), 0u);
    }
}

TEST_F(HttpClientTest, OverallLimitFollowsTheGlobalOption)
{
    struct Case {
        const char* value;
        int64_t rate;
        int64_t tokens;
    };
    // The expected tokens follow from the 100000 set before each case, cut to half the rate but
    // never below 16384. For 20000 half is 10000, so 16384 applies; 40000 gives 20000; 0 gives
    // 16384; for 1M half is 524288, more than is there, so the 100000 stay.
    const Case cases[] = {{"20000", 20000, 16384}, {"40000", 40000, 20000}, {"0", 0, 16384}, {"1M", 1048576, 100000}};
    for (const Case& c : cases) {
        global->set("max-overall-download-limit", c.value);
        client->overallLimit().tokens = 100000;
        int64_t last = client->overallLimit().last;
        client->applyOptions();
        EXPECT_EQ(client->overallLimit().rate, c.rate) << c.value;
        EXPECT_EQ(client->overallLimit().tokens, c.tokens) << c.value;
        EXPECT_EQ(client->overallLimit().last, last) << c.value;
    }
}

}  // namespace
}  // namespace tulvo::test
