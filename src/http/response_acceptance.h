// What a response means for an HTTP download: whether it is the resource
// being downloaded (its length, entity tag and modification date against
// what is known, the length a Metalink document states) and whether it is
// served the way it was asked for (the byte range, the encoding). Keeps
// what the responses taken so far told of the resource and of how its
// servers serve it. Judges; the download acts on the verdict.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/gid.h"

namespace tulvo {
class Options;
}

namespace tulvo::http {

class MirrorSet;
class RangeScheduler;
class HttpConnection;

// What one response header block means.
struct Verdict {
    enum class Meaning {
        Accept,             // the resource, served as asked
        Refuse,             // its length cannot be told for sure: a failed try
        RangesIgnored,      // the range asked for was not what came
        OtherStatedLength,  // not the length the Metalink document states
        AskWhole,           // an encoded body: ask again without a range, decoding
        OtherLength,        // another length than the one known
        OtherValidator,     // the entity tag or modification date changed
    };
    Meaning meaning = Meaning::Accept;
    int64_t length = -1;       // the resource's length as the response states it
    std::string reason;        // why it is refused or another file
    std::string etag;          // the response's strong entity tag
    std::string lastModified;  // its Last-Modified, when strong enough to validate
};

// What a server that ignored a range is taken to mean.
struct IgnoredRange {
    bool cancelOnly = false;  // an outdated validator: only this request is wrong
    bool same = true;         // the same file, served whole
};

class ResponseAcceptance {
public:
    ResponseAcceptance(MirrorSet& mirrors, const RangeScheduler& ranges, const Options& options, Gid gid);

    Verdict judge(HttpConnection& w);
    // An accepted response: its mirror's validators, the address family
    // that worked and the URL the mirror redirects to.
    void take(HttpConnection& w, const Verdict& verdict);
    // The first accepted response of a run tells what the resource is.
    void learn(HttpConnection& w, const Verdict& verdict);
    // A whole answer (200) without a length or Accept-Ranges "bytes" means
    // the server does not serve ranges.
    void learnServing(const HttpConnection& w);
    IgnoredRange rangesIgnored(HttpConnection& w);

    // The validators a request to the mirror sends in If-Range: the
    // download's with one mirror, the mirror's own with several.
    std::pair<std::string, std::string> validatorsFor(size_t mirror) const;

    bool rangesSupported() const { return rangesSupported_; }
    void dropRanges() { rangesSupported_ = false; }
    bool singleConnection() const { return singleConnection_; }
    bool overrun() const { return overrun_; }
    void noteOverrun() { overrun_ = true; }
    // The remote file changed for the count-th time: from the second change
    // on (or after an overrun) one connection fetches it.
    void changed(int32_t count);
    // A restart from byte 0 forgets the validators; a server that overran
    // is not asked for ranges again.
    void restart();
    // The length a Metalink document states; -1 for none.
    void setStatedLength(int64_t length) { statedLength_ = length; }
    int64_t statedLength() const { return statedLength_; }

    const std::string& etag() const { return etag_; }
    const std::string& lastModified() const { return lastModified_; }
    const std::string& contentType() const { return contentType_; }
    int64_t remoteTime() const { return remoteTime_; }
    // Validators from stored progress.
    void restore(std::string etag, std::string lastModified);

    // The same text as the validator that a request sends; pure helpers.
    static std::string strongEtag(std::string_view value);
    static std::string strongLastModified(std::string_view lastModified, std::string_view date);
    // Seconds since the epoch of an HTTP date; -1 when it does not parse.
    static int64_t httpDate(std::string_view text);

private:
    // The resource's length as the response states it, unless its status
    // and Content-Range already say it is refused or not the range asked for.
    Verdict responseLength(HttpConnection& w);
    Verdict compareValidators(HttpConnection& w, Verdict verdict);
    bool detectUnstableEtag(HttpConnection& w, int64_t length);
    bool isDecodedBody(HttpConnection& w) const;

    MirrorSet& mirrors_;
    const RangeScheduler& ranges_;
    const Options& options_;
    const Gid gid_;
    std::string etag_;          // quoted, never weak; empty when none or unstable
    std::string lastModified_;  // only when strong
    std::string contentType_;   // of the first accepted response of a run
    int64_t remoteTime_ = -1;   // from Last-Modified
    int64_t statedLength_ = -1;
    bool rangesSupported_ = true;
    // The download keeps to one connection: set from the second restart
    // caused by a changed remote file, or the first when the server sent
    // more than it announced.
    bool singleConnection_ = false;
    bool overrun_ = false;  // the server sent more than the length it announced
    // The server sends a new entity tag with every response: ranges are
    // validated by modification date only.
    bool etagUnstable_ = false;
};

}  // namespace tulvo::http
