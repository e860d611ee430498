// One libcurl easy handle driven by the engine's HttpClient. Subclasses receive
// the raw response header lines, the body bytes and the end of the request;
// everything runs on the engine's event loop thread. A Transfer must not be
// destroyed from inside its own onHeader or onBody (curl still uses the
// handle when they return): cancel it there, and drop it afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "fetch/transfer_settings.h"
#include "http/http_client.h"

struct curl_slist;

namespace tulvo::http {

class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    // onBody's answer that makes curl hold the bytes and stop receiving
    // until setPaused(false); the same value as curl's CURL_WRITEFUNC_PAUSE.
    static constexpr size_t pauseReceiving = 0x10000001;

    // Throws Error 1 when curl cannot make an easy handle.
    explicit Transfer(HttpClient& client);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    virtual ~Transfer();

    // One raw header line as curl gives it, line ending included.
    virtual void onHeader(std::string_view line);
    // Body bytes: return size when consumed, pauseReceiving to pause, any
    // other count to fail the request with curl's write error (23).
    virtual size_t onBody(const char* data, size_t size) = 0;
    // The request ended with curl's result code; once per started request
    // that was not cancelled.
    virtual void onFinished(int code) = 0;

    // One request header line ("Name: value"); before start.
    void addHeader(const std::string& line);
    // Hands the request to the HttpClient; throws Error 1 when curl refuses it.
    void start();
    // Stops delivering to the subclass at once; the handle leaves the multi
    // handle in a posted step, so this is safe inside any callback.
    void cancel();
    void setPaused(bool pause);

    int responseCode() const;
    // 4 or 6 for the peer address family, 0 before a connection.
    int ipFamily() const;
    std::string effectiveUrl() const;

    // The easy handle (curl's CURL*), for settings made before start.
    void* handle() const { return handle_; }
    // curl's text for a failed request, or ours when a check of ours refused
    // it; empty otherwise.
    const char* errorBuffer() const
    {
        return checks_.refusal.empty() ? errorBuffer_.data() : checks_.refusal.c_str();
    }
    // A check of ours refused the request (curl then fails it): no retry of
    // the same URL can succeed.
    bool refused() const { return !checks_.refusal.empty(); }
    // Called from curl's callbacks with the reason; the first one stays.
    void refuse(std::string reason);
    HttpClient& client() const { return client_; }
    bool added() const { return added_; }
    bool paused() const { return paused_; }
    bool cancelled() const { return cancelled_; }

private:
    friend class HttpClient;
    static size_t headerCallback(char* data, size_t itemSize, size_t count, void* self);
    static size_t bodyCallback(char* data, size_t itemSize, size_t count, void* self);

    HttpClient& client_;
    std::shared_ptr<HttpClient::Impl> core_;
    void* handle_ = nullptr;
    curl_slist* headers_ = nullptr;
    std::array<char, 256> errorBuffer_{};
    fetch::RequestChecks checks_;
    bool added_ = false;
    bool paused_ = false;
    bool cancelled_ = false;
    // The handle may serve a later transfer (HttpClient::configure decides).
    bool reusable_ = true;
};

}  // namespace tulvo::http
