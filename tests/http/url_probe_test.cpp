// The URL probe against a scripted loopback server: what each kind of answer
// reports, redirects forgetting earlier headers, and refused schemes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "core/options.h"
#include "http/http_client.h"
#include "http/url_probe.h"

namespace tulvo::http {
namespace {

// Answers each request with the raw response scripted for its path, then
// closes the connection; unknown paths get 404.
class ScriptedServer {
public:
    explicit ScriptedServer(std::map<std::string, std::string> answers) : answers_(std::move(answers))
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves sin_port at 0, so bind() picks a free port; getsockname() below writes it
        // back into address for url() to use.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 16), 0);
        socklen_t size = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // Started last: the socket already listens and the port is known, so a client may connect
        // as soon as the constructor returns.
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedServer()
    {
        // The flag goes up before shutdown() wakes the blocked accept4(), so serve() ends
        // whichever it sees first. The descriptor is closed after the join because its number
        // could otherwise be reused while the thread still accepts on it.
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    // Serves one connection at a time and one request on each, so a redirect comes back as a new
    // connection.
    void serve()
    {
        while (!stopping_) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(n));
            }
            // For "GET /range HTTP/1.1" start is 4 and the next space is at 10, which gives
            // "/range". With no space at all, npos + 1 wraps to 0 and the path is the text as
            // read, empty if the peer sent nothing, which leads to the 404.
            const size_t start = request.find(' ') + 1;
            const std::string path = request.substr(start, request.find(' ', start) - start);
            auto it = answers_.find(path);
            const std::string answer = it != answers_.end()
                                           ? it->second
                                           : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::shutdown(client, SHUT_WR);
            // Reads until the peer closes. Closing with unread bytes would make TCP send a reset,
            // which can destroy an answer the client has not read yet.
            while (::read(client, buffer, sizeof buffer) > 0) {
            }
            ::close(client);
        }
    }

    // Filled before the thread starts and only read afterwards, so it needs no lock.
    std::map<std::string, std::string> answers_;
    int fd_ = -1;
    uint16_t port_ = 0;
    // Written by the destroying thread and read by serve(), hence atomic.
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Each header passed in must end with its own CRLF, as the Connection line is appended directly.
// The default body is one byte, to match Content-Length: 1.
std::string answer(const std::string& statusLine, const std::string& headers, const std::string& body = "x")
{
    return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

// Member order matters: client is built from io and global, so it is declared after both and
// destroyed before them.
struct ProbeRun {
    ProbeRun() : global(std::make_shared<Options>()), client(io, global) {}
    ~ProbeRun() { client.shutdown(); }

    ProbeResult run(const std::string& url)
    {
        std::optional<ProbeResult> result;
        int calls = 0;
        // The cancelled timer's handler still runs in the final poll() of a run and stops the
        // context; without a restart the next run would handle nothing.
        io.restart();
        probe(client, *global, url, [&](ProbeResult r) {
            ++calls;
            result = std::move(r);
        });
        // A bound that only a hang reaches.
        boost::asio::steady_timer bound(io, std::chrono::seconds(60));
        bound.async_wait([&](auto) { io.stop(); });
        // One handler at a time, so the loop ends right after the callback has set the result
        // instead of waiting for the timer.
        while (!result && !io.stopped())
            io.run_one();
        bound.cancel();
        io.restart();
        io.poll();  // a second call of the callback would come here
        EXPECT_EQ(calls, 1) << url;
        // After a hang the caller gets a default result, so its checks fail normally instead of
        // reading an empty optional.
        return result.value_or(ProbeResult{});
    }

    boost::asio::io_context io;
    std::shared_ptr<Options> global;
    HttpClient client;
};

TEST(UrlProbe, ReportsWhatEachAnswerSays)
{
    ScriptedServer server({
        {"/range", answer("206 Partial Content", "Content-Range: bytes 0-0/1234\r\nContent-Length: 1\r\n")},
        {"/star", answer("206 Partial Content", "Content-Range: bytes 0-0/*\r\nContent-Length: 1\r\n")},
        {"/no-range-header", answer("206 Partial Content", "Content-Length: 1\r\n")},
        {"/bad-range", answer("206 Partial Content", "Content-Range: pieces 7\r\nContent-Length: 1\r\n")},
        {"/full", answer("200 OK", "Content-Length: 5\r\nAccept-Ranges: Bytes\r\nContent-Type:  text/plain \r\n", "abcde")},
        {"/no-ranges", answer("200 OK", "Content-Length: 5\r\n", "abcde")},
        {"/no-length", answer("200 OK", "Accept-Ranges: none\r\n", "abcde")},
        {"/empty", answer("416 Range Not Satisfiable", "Content-Range: bytes */0\r\nContent-Length: 0\r\n", "")},
        {"/short", answer("416 Range Not Satisfiable", "Content-Range: bytes */100\r\nContent-Length: 0\r\n", "")},
        {"/named", answer("200 OK", "Content-Length: 1\r\nContent-Disposition: attachment; filename=\"a.iso\"\r\n")},
        {"/blank", answer("200 OK", "Content-Length: 1\r\nContent-Type : text/plain\r\n")},
        {"/moved", answer("302 Found",
                          "Location: /final\r\nContent-Disposition: attachment; filename=\"r.bin\"\r\n"
                          "Content-Type: text/html\r\nContent-Length: 1\r\n")},
        {"/final", answer("206 Partial Content", "Content-Range: bytes 0-0/77\r\nContent-Length: 1\r\n")},
        {"/missing-then", answer("301 Moved", "Location: /nowhere\r\nContent-Length: 0\r\n", "")},
    });

    struct Case {
        const char* path;
        int status;
        // From a 206 it is the number after the slash, so "bytes 0-0/1234" gives 1234 although
        // Content-Length is 1. A 200 gives its Content-Length; -1 means unknown.
        int64_t totalLength;
        // A 206 counts unless its Content-Range cannot be parsed; a 200 counts only when
        // Accept-Ranges names bytes, in whatever case.
        bool resumable;
        bool failed;
        // /full expects the surrounding blanks trimmed, while /blank expects a header with a space
        // before its colon to be ignored.
        const char* contentType;
        const char* filename;
        const char* finalPath;
    } cases[] = {
        {"/range", 206, 1234, true, false, "", "", "/range"},
        {"/star", 206, -1, true, false, "", "", "/star"},
        {"/no-range-header", 206, -1, true, false, "", "", "/no-range-header"},
        {"/bad-range", 206, -1, false, false, "", "", "/bad-range"},
        {"/full", 200, 5, true, false, "text/plain", "", "/full"},
        {"/no-ranges", 200, 5, false, false, "", "", "/no-ranges"},
        {"/no-length", 200, -1, false, false, "", "", "/no-length"},
        {"/empty", 200, 0, false, false, "", "", "/empty"},
        {"/short", 416, -1, false, true, "", "", "/short"},
        {"/named", 200, 1, false, false, "", "a.iso", "/named"},
        {"/blank", 200, 1, false, false, "", "", "/blank"},
        // The redirect's own headers are forgotten.
        {"/moved", 206, 77, true, false, "", "", "/final"},
        {"/missing-then", 404, -1, false, true, "", "", "/nowhere"},
    };
    // One client serves all cases, so a value left over from an earlier probe would show: /blank
    // follows /named and must report no filename.
    ProbeRun run;
    for (const Case& c : cases) {
        const ProbeResult r = run.run(server.url(c.path));
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.totalLength, c.totalLength) << c.path;
        EXPECT_EQ(r.resumable, c.resumable) << c.path;
        EXPECT_EQ(!r.error.empty(), c.failed) << c.path << ": " << r.error;
        EXPECT_EQ(r.contentType, c.contentType) << c.path;
        EXPECT_EQ(r.filename, c.filename) << c.path;
        EXPECT_EQ(r.finalUrl, server.url(c.finalPath)) << c.path;
    }
}

TEST(UrlProbe, RefusedAndUnreachableUrlsFailThroughTheCallback)
{
    // A port that was just free: nothing listens there.
    int port = 0;
    {
        ScriptedServer gone({});
        // url("") is the prefix and the port, so cutting the prefix leaves the digits. The server
        // is destroyed at the end of this block, which closes the port.
        port = std::stoi(gone.url("").substr(std::string("http://127.0.0.1:").size()));
    }
    ProbeRun run;
    for (const std::string url : {std::string("sftp://127.0.0.1:1/file"),
                                  "http://127.0.0.1:" + std::to_string(port) + "/file"}) {
        const ProbeResult r = run.run(url);
        // Status 0 means no HTTP answer arrived. run() also checks here that the callback came
        // exactly once.
        EXPECT_EQ(r.status, 0) << url;
        EXPECT_FALSE(r.error.empty()) << url;
    }
}

}  // namespace
}  // namespace tulvo::http
