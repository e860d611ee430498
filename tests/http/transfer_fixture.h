// What the curl tests share: a loop, global options, a HttpClient, and a
// Transfer that records what it receives and lets each test hook its steps.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/options.h"
#include "http/http_client.h"
#include "http/transfer.h"
#include "support/run_until.h"

namespace tulvo::test {

// Gives tests a client on an event loop that they drive themselves, and transfers that keep what
// arrives. A test makes a transfer with request(), may then adjust its curl handle or hooks, calls
// start(), and runs the loop with runToEnd() until the end of each transfer has been reported.
// After that it reads the recorded body, headers and result code.
class Recorder : public http::Transfer {
public:
    using Transfer::Transfer;

    void onHeader(std::string_view line) override { headers.append(line); }
    size_t onBody(const char* data, size_t size) override
    {
        ++bodyCalls;
        // A hook replaces the recording: body stays empty unless the hook fills it, and the hook's
        // return value is passed on as the number of bytes taken.
        if (bodyHook) {
            return bodyHook(data, size);
        }
        body.append(data, size);
        return size;
    }
    void onFinished(int result) override
    {
        ++finishedCalls;
        // Stored before the hook runs, so the hook can already read the result.
        code = result;
        if (finishedHook) {
            finishedHook();
        }
    }

    std::string headers;
    std::string body;
    // No curl result code is negative, so -1 means the transfer has not finished.
    int code = -1;
    int bodyCalls = 0;
    int finishedCalls = 0;
    std::function<size_t(const char*, size_t)> bodyHook;
    std::function<void()> finishedHook;
};

class CurlTest : public ::testing::Test {
protected:
    CurlTest()
    {
        // Proxies of the environment would change where requests go.
        for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
                                 "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
            unsetenv(name);
        }
        global = std::make_shared<Options>();
        client = std::make_unique<http::HttpClient>(loop, global);
    }

    std::shared_ptr<Recorder> request(const std::string& url, const Options* options = nullptr,
                                      const std::string& origin = {})
    {
        // The transfer comes back configured but not started, which leaves room for extra curl
        // options.
        auto transfer = std::make_shared<Recorder>(*client);
        client->configure(*transfer, options != nullptr ? *options : *global, url, origin.empty() ? url : origin);
        return transfer;
    }

    // Runs the loop until `done`; false when the generous limit passes first.
    bool runUntil(const std::function<bool()>& done, int seconds = 120)
    {
        return test::runUntil(loop, done, std::chrono::seconds(seconds), std::chrono::milliseconds(200));
    }

    bool runToEnd(const std::vector<std::shared_ptr<Recorder>>& transfers, int seconds = 120)
    {
        return runUntil(
            [&] {
                for (const auto& t : transfers) {
                    if (t->finishedCalls == 0) {
                        return false;
                    }
                }
                return true;
            },
            seconds);
    }

    boost::asio::io_context loop;
    // Keeps the loop from running out of work, and so stopping, while no transfer is active.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{loop.get_executor()};
    std::shared_ptr<Options> global;
    // Declared last and so destroyed first, while the loop and the options it was built with still
    // exist.
    std::unique_ptr<http::HttpClient> client;
};

}  // namespace tulvo::test
