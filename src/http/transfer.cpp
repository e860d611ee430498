#include "http/transfer.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <curl/curl.h>

#include "core/error.h"
#include "core/log.h"

namespace tulvo::http {

static_assert(Transfer::pauseReceiving == CURL_WRITEFUNC_PAUSE);

Transfer::Transfer(HttpClient& client) : client_(client), core_(client.core())
{
    handle_ = HttpClient::takeHandle(*core_);
    if (handle_ == nullptr) {
        throwError(ErrorCode::Generic, "curl_easy_init failed");
    }
    // curl keeps a pointer to the Transfer, so the handle must never outlive it.
    curl_easy_setopt(handle_, CURLOPT_PRIVATE, this);
    curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, errorBuffer_.data());
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &Transfer::headerCallback);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &Transfer::bodyCallback);
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
}

Transfer::~Transfer()
{
    if (added_) {
        HttpClient::removeHandle(*core_, handle_);
        added_ = false;
    }
    // curl may still hold bytes received while paused, which a reset would
    // not drop and a later resume would deliver to the next transfer.
    HttpClient::giveBack(*core_, handle_, reusable_ && !paused_);
    curl_slist_free_all(headers_);
}

void Transfer::onHeader(std::string_view) {}

void Transfer::addHeader(const std::string& line)
{
    if (curl_slist* grown = curl_slist_append(headers_, line.c_str())) {
        headers_ = grown;
    }
}

void Transfer::refuse(std::string reason)
{
    if (checks_.refusal.empty())
        checks_.refusal = std::move(reason);
}

void Transfer::start()
{
    if (headers_ != nullptr) {
        curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
    }
    client_.add(*this);
}

void Transfer::cancel()
{
    if (!added_ || cancelled_) {
        return;
    }
    cancelled_ = true;
    // Removing a handle from inside curl's own callbacks is not allowed, so
    // the removal waits for the next turn of the loop.
    boost::asio::post(HttpClient::loopOf(*core_), [self = shared_from_this()] {
        if (self->added_) {
            HttpClient::removeHandle(*self->core_, self->handle_);
            self->added_ = false;
        }
    });
}

void Transfer::setPaused(bool pause)
{
    if (pause == paused_ || !added_) {
        return;
    }
    // Stored first: resuming may deliver held bytes (and a new pause) at once.
    paused_ = pause;
    curl_easy_pause(handle_, pause ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

int Transfer::responseCode() const
{
    long code = 0;
    if (curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) {
        return 0;
    }
    return static_cast<int>(code);
}

int Transfer::ipFamily() const
{
    char* address = nullptr;
    if (curl_easy_getinfo(handle_, CURLINFO_PRIMARY_IP, &address) != CURLE_OK || address == nullptr ||
        *address == '\0') {
        return 0;
    }
    return std::string_view(address).find(':') != std::string_view::npos ? 6 : 4;
}

std::string Transfer::effectiveUrl() const
{
    char* url = nullptr;
    if (curl_easy_getinfo(handle_, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || url == nullptr) {
        return {};
    }
    return url;
}

// An exception must not unwind through curl's C frames: it fails the request
// instead, and curl reports the write error to onFinished.
size_t Transfer::headerCallback(char* data, size_t, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    if (transfer->cancelled_) {
        return count;
    }
    try {
        transfer->onHeader(std::string_view(data, count));
    } catch (const std::exception& e) {
        log::error("Unhandled error: {}", e.what());
        return 0;
    }
    return count;
}

size_t Transfer::bodyCallback(char* data, size_t, size_t count, void* self)
{
    auto* transfer = static_cast<Transfer*>(self);
    if (transfer->cancelled_) {
        return count;  // dropped, so curl does not fail the request meanwhile
    }
    size_t taken = 0;
    try {
        taken = transfer->onBody(data, count);
    } catch (const std::exception& e) {
        log::error("Unhandled error: {}", e.what());
        return 0;
    }
    if (taken == CURL_WRITEFUNC_PAUSE) {
        transfer->paused_ = true;
    }
    return taken;
}

}  // namespace tulvo::http
