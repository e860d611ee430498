// The engine's libcurl multi handle, driven by the engine's event loop: curl's
// sockets are watched for readiness and its timer runs on a loop timer, so no
// thread of its own and no polling. Also holds what every HTTP download
// shares: cookies, DNS cache and TLS sessions (one share handle) and the
// overall download limit.
#pragma once

#include <memory>
#include <string>

#include "engine/rate_limiter.h"
#include "http/host_registry.h"

namespace boost::asio {
class io_context;
}

namespace tulvo {
class Engine;
class Options;
struct UriParts;
}

namespace tulvo::http {

class Transfer;

class HttpClient {
public:
    // On the engine's loop, with the engine's global options.
    explicit HttpClient(Engine& engine);
    // The same on any loop with any global option set (tests, tools).
    HttpClient(boost::asio::io_context& loop, std::shared_ptr<const Options> globalOptions);
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    ~HttpClient();

    // Called by Transfer::start; throws Error 1 when curl refuses the handle.
    void add(Transfer& transfer);
    // Applies a download's options to a transfer before it starts; throws Error.
    // parsedUrl is url parsed, when the caller has it at hand.
    void configure(Transfer& transfer, const Options& options, const std::string& url,
                   const std::string& originUrl, const UriParts* parsedUrl = nullptr);
    // After a global option change: the overall limit follows it.
    void applyOptions();
    // Ends curl's work: idempotent; transfers may be destroyed afterwards.
    void shutdown();

    boost::asio::io_context& ioContext() const;
    // curl's multi handle (CURLM*); null after shutdown.
    void* multiHandle() const;
    // curl's share handle (CURLSH*); null after shutdown.
    void* shareHandle() const;
    // Number of descriptors watched or opened here.
    size_t socketCount() const;

    // Key of the browser cookie database already imported into the shared store.
    const std::string& cookieImportKey() const;
    // max-overall-download-limit, charged by every HTTP download.
    RateLimiter& overallLimit();
    // Shares each server's connections among single-mirror downloads.
    HostRegistry& hostRegistry();

    // The curl state behind the HttpClient. Transfers hold it, so their handles
    // and curl's callbacks never outlive what they point into.
    struct Impl;
    const std::shared_ptr<Impl>& core() const { return impl_; }
    static boost::asio::io_context& loopOf(Impl& core);
    // Takes an easy handle out of the multi handle; nothing after shutdown.
    static void removeHandle(Impl& core, void* easy);
    // An easy handle (CURL*) with curl's default settings, null when curl
    // cannot make one; and where a transfer's handle goes when it ends,
    // out of the multi handle (freed unless reusable).
    static void* takeHandle(Impl& core);
    static void giveBack(Impl& core, void* easy, bool reusable);
    // Ended transfers' handles kept for the next ones.
    size_t spareHandles() const;

private:
    std::shared_ptr<Impl> impl_;
};

// The engine's curl client, made on first use and shut down by the engine
// after the BitTorrent session and the eDonkey network.
HttpClient& client(Engine& engine);

}  // namespace tulvo::http
