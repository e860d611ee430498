// One connection of an HttpTask: one request for one byte range of one
// mirror. Turns curl's raw header lines into the few values the download
// needs and hands body bytes and the end of the request to it.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "http/transfer.h"

namespace tulvo::http {

class HttpTask;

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

class Worker : public Transfer, public ResponseHeaders {
public:
    static constexpr int64_t openEnd = std::numeric_limits<int64_t>::max();

    Worker(HttpTask& owner, uint32_t id, size_t slot, size_t mirror, int64_t start, int64_t end);

    void onHeader(std::string_view line) override;
    size_t onBody(const char* data, size_t size) override;
    void onFinished(int code) override;

    const uint32_t id;
    const size_t slot;
    size_t mirror;  // moves when mirrors before it are removed or added
    const int64_t start;
    const int64_t end;
    bool usesEffectiveUrl = false;
    bool decodes = false;  // curl decodes the Content-Encoding of this response
    int family = 0;
    std::string ifRange;
    bool accepted = false;
    bool rangeDone = false;
    std::string buffer;
    int64_t bufferStart = 0;
    int64_t bufferTime = 0;
    int64_t startTime = 0;
    int64_t lastData = 0;
    bool connected = false;
    int64_t bytesSinceTick = 0;
    int64_t bytesTotal = 0;
    int32_t slowStrikes = 0;
    bool gotData = false;
    // A request for bytes to compare a mirror with (not bytes of the file):
    // the comparison's serial, the bytes so far, and whether they went on to
    // be compared once the request ended.
    uint64_t checkSerial = 0;
    std::string sample;
    bool sampleHandedOn = false;
    // Plain back-reference: the download owns its connections.
    HttpTask& owner;
};

}  // namespace tulvo::http
