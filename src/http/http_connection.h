// One connection of an HttpTask: one request for one byte range of one
// mirror. Turns curl's raw header lines into the few values the download
// needs; its body bytes go down to the download's byte sink, and only its
// accepted header block and its end go to the download.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "http/transfer.h"

namespace tulvo::http {

class ByteSink;

// The header values of one response header block.
struct ResponseHeaders {
    int32_t status = 0;  // 0 for a transfer without status lines (SFTP)
    // The status line's reason phrase, printable ASCII cut to a few words;
    // empty where the server gave none (HTTP/2) or sent other bytes.
    std::string reason;
    std::string etag, lastModified, date, contentRange, contentDisposition, contentType,
        contentEncoding, acceptRanges, retryAfter;
    int64_t contentLength = -1;
    bool badLength = false;  // a Content-Length that does not read, or two that differ
    bool inHeaders = false;

    // Takes one raw header line; true when it ended a header block.
    bool take(std::string_view line);
};

class HttpConnection : public Transfer {
public:
    static constexpr int64_t openEnd = std::numeric_limits<int64_t>::max();

    // What a connection tells its download besides its body bytes.
    class Owner {
    public:
        // A 2xx header block ended, or the first body bytes of a transfer
        // without status lines (SFTP) arrived: is this the resource?
        virtual void acceptResponse(HttpConnection& w) = 0;
        virtual void onDone(HttpConnection& w, int code) = 0;
        // Keeps the download alive through a callback that may end it.
        virtual std::shared_ptr<void> hold() = 0;

    protected:
        ~Owner() = default;
    };

    // How the request was asked; fixed before it starts.
    struct Request {
        // To the mirror's URL after redirects rather than to its URI.
        bool usesEffectiveUrl = false;
        bool decodes = false;  // curl decodes the Content-Encoding of this response
        int family = 0;        // 4 or 6 when bound to one address family
        std::string ifRange;   // the validator sent in If-Range
        // A request for bytes to compare a mirror with (not bytes of the
        // file): the comparison's serial.
        uint64_t checkSerial = 0;
    };

    HttpConnection(HttpClient& client, Owner& owner, ByteSink& sink, uint32_t id, size_t slot, size_t mirror,
                   int64_t start, int64_t end, Request request);

    void onHeader(std::string_view line) override;
    size_t onBody(const char* data, size_t size) override;
    void onFinished(int code) override;

    const uint32_t id;
    const size_t slot;
    const int64_t start;
    const int64_t end;
    const Request request;
    const int64_t startTime;

    // The last header block; read-only to the download.
    const ResponseHeaders& response() const { return response_; }

    // Moves when mirrors before it are removed or added.
    size_t mirror() const { return mirror_; }
    void mirrorRemoved(size_t at)
    {
        if (mirror_ > at)
            mirror_ -= 1;
    }
    void mirrorInserted(size_t at)
    {
        if (mirror_ >= at)
            mirror_ += 1;
    }

    // The download took the response as the resource's.
    bool accepted() const { return accepted_; }
    void markAccepted() { accepted_ = true; }

    // Every byte the connection had to give was taken: what the server sends
    // beyond it is refused, and the request's end is no failure.
    bool rangeDone() const { return rangeDone_; }
    void rangeFinished() { rangeDone_ = true; }

    // Bytes of the file were taken.
    void received(int64_t bytes, int64_t now)
    {
        lastData_ = now;
        gotData_ = true;
        bytesSinceTick_ += bytes;
        bytesTotal_ += bytes;
    }
    // Bytes of a comparison were taken: the connection is alive, though
    // they are not bytes of the file.
    void receivedSample(int64_t now) { lastData_ = now; }
    bool gotData() const { return gotData_; }
    int64_t bytesTotal() const { return bytesTotal_; }

    // Each tick measures the bytes since the one before.
    int64_t bytesSinceTick() const { return bytesSinceTick_; }
    int64_t endTick()
    {
        const int64_t bytes = bytesSinceTick_;
        bytesSinceTick_ = 0;
        return bytes;
    }

    // The stall clock runs from the first tick that finds the connection
    // made, and is not run by a pause of ours.
    void seenConnected(int64_t now)
    {
        if (!connected_) {
            connected_ = true;
            lastData_ = now;
        }
    }
    void resume(int64_t now)
    {
        setPaused(false);
        lastData_ = now;
    }
    int64_t silentFor(int64_t now) const { return now - lastData_; }

    // How many ticks in a row the connection was judged slow.
    int32_t slowStrikes() const { return slowStrikes_; }
    void judgedSlow(int32_t strikes) { slowStrikes_ = strikes; }

    // The comparison's bytes went on to be compared; a check that ends
    // without is made again.
    bool sampleHandedOn() const { return sampleHandedOn_; }
    void markSampleHandedOn() { sampleHandedOn_ = true; }

private:
    // Plain back-references: the download owns its connections and its sink.
    Owner& owner_;
    ByteSink& sink_;
    ResponseHeaders response_;
    size_t mirror_;
    bool accepted_ = false;
    bool rangeDone_ = false;
    int64_t lastData_;
    bool connected_ = false;
    int64_t bytesSinceTick_ = 0;
    int64_t bytesTotal_ = 0;
    int32_t slowStrikes_ = 0;
    bool gotData_ = false;
    bool sampleHandedOn_ = false;
};

}  // namespace tulvo::http
