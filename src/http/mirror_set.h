// The mirrors of one HTTP download: one source per URI, what each has shown
// of the file (validators, failures, the URL it redirects to), over which
// address family its next connection goes, and how its bytes compared with
// the file's (the rules are in mirror_check.h). The download's other parts
// read and update the mirrors through it; it never calls them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/gid.h"
#include "core/uri.h"
#include "http/mirror_check.h"

namespace tulvo::http {

class HttpConnection;

// What is known of a mirror over one address family.
struct FamilyStatus {
    bool worked = false;  // a response over it was accepted
    bool failed = false;  // a connection over it failed in a way that blames it
    bool tried = false;   // a connection was pinned to it
    double speed = 0;     // mean bytes per second per connection
};

// One source of the resource.
struct Mirror {
    // Parses the URI once: a long queue's downloads start when the parse that
    // added them is long gone from the parser's cache.
    explicit Mirror(std::string text);

    std::string uri;
    std::optional<UriParts> parts;  // uri parsed; none when it does not parse
    std::string uriName;            // the file name uri suggests
    // The parsed form of url when it is this mirror's uri, else null.
    const UriParts* partsOf(const std::string& url) const { return url == uri && parts ? &*parts : nullptr; }
    // url parsed: this mirror's parts, else parsed into scratch; null when it
    // does not parse.
    const UriParts* partsOf(const std::string& url, std::optional<UriParts>& scratch) const
    {
        if (const UriParts* known = partsOf(url))
            return known;
        scratch = parseUri(url);
        return scratch ? &*scratch : nullptr;
    }
    // The URL a request goes to: the effective one once known.
    const std::string& url() const { return effectiveUrl.empty() ? uri : effectiveUrl; }

    std::string effectiveUrl;  // after redirects; later connections go straight there
    bool resolving = false;
    int32_t active = 0;
    int32_t failures = 0;
    int32_t notFound = 0;
    int64_t retryAt = 0;  // steady ns
    bool disabled = false;
    FamilyStatus ipv4;
    FamilyStatus ipv6;
    bool rebalanced = false;
    bool used = false;
    std::string etag;
    std::string lastModified;
    // How its bytes compare with the file's in this run (mirror_check.h);
    // the comparison under way, and where a suspect's bytes differed.
    MirrorTrust trust = MirrorTrust::Unchecked;
    uint64_t checkSerial = 0;
    int64_t differsAt = -1;
};

// What decides whether a mirror not yet compared may serve bytes of the file.
struct ComparisonScope {
    bool probing = false;         // the first response decides what the file is
    bool rangesSupported = true;  // without ranges every try writes from byte 0
    int64_t totalLength = -1;
    const IntervalSet* received = nullptr;  // bytes of the file received in this run
    const IntervalSet* written = nullptr;   // the bytes on disk to compare with
};

class MirrorSet {
public:
    explicit MirrorSet(std::vector<std::string> uris);

    size_t size() const { return list_.size(); }
    bool empty() const { return list_.empty(); }
    Mirror& operator[](size_t index) { return list_[index]; }
    const Mirror& operator[](size_t index) const { return list_[index]; }
    Mirror& front() { return list_.front(); }
    const Mirror& front() const { return list_.front(); }
    const std::vector<Mirror>& list() const { return list_; }

    // A new run: counts, validators and comparisons start again; what was
    // learned of redirects and address families stays.
    void resetRun();
    bool anyUsable() const;
    size_t usableCount() const;
    // Drops a mirror whose response is not the file, when another mirror can
    // serve it; false (and nothing changed) when none can.
    bool reject(size_t index, const std::string& reason, Gid gid);
    // Removes the first mirror with this URI unless connections use it: its
    // former index, or none.
    std::optional<size_t> remove(const std::string& uri);
    void insert(size_t at, std::string uri);

    // The address family the next connection to a mirror is pinned to (4 or
    // 6), or 0 for either; avoid names the family of a connection whose work
    // the new one duplicates.
    int familyFor(size_t index, int avoid, bool disableIpv6) const;
    // Whether a failed connection's next try goes over the other family; the
    // first time, the failed family is marked and the switch logged.
    bool onFamilyFailure(const HttpConnection& w, int code, bool disableIpv6, Gid gid);
    // The family of a mirror that is many times slower per connection than
    // the other and whose connections should move, or 0.
    int slowerFamily(size_t index) const;
    // An ended connection's mean speed over a family.
    void noteSpeed(size_t index, int family, double speed);

    // Byte comparison.
    // Piece hashes find a mirror's wrong bytes themselves, and know which
    // mirror is right: no bytes are compared.
    void judgeByPieces() { byPieces_ = true; }
    void noteTrusted(Mirror& mirror);
    // Whether a mirror not yet compared may serve bytes of the file as it is:
    // nothing trusted serves the bytes to compare it with.
    bool servesUncompared(const ComparisonScope& scope) const;
    // Whether the mirror may take new work now: a mirror not yet compared
    // only for a comparison (or as the first source of the file's bytes).
    bool eligible(const Mirror& mirror, const ComparisonScope& scope) const;
    // Whether a usable mirror still waits to be compared before it may
    // serve bytes of the file.
    bool comparisonsPending(const ComparisonScope& scope) const;
    // The written bytes the next comparison reads; none while nothing is written.
    std::optional<IntervalSet::Range> comparedRegion(const ComparisonScope& scope) const;
    // Starts a comparison of the mirror; its serial.
    uint64_t startCheck(size_t index);
    // The mirror being compared under this serial; null when it was removed.
    Mirror* checking(uint64_t serial);
    // A comparison request that ended without its bytes is to be made again.
    void checkAbandoned(size_t index, uint64_t serial);
    // The compared bytes agreed, or differed at differsAt.
    void compared(Mirror& mirror, std::optional<int64_t> differsAt, Gid gid);
    // Drops the mirrors the comparisons condemn; the message that stops the
    // download when two files disagree with nobody to tell which is right.
    std::optional<std::string> judgeBytes(bool final, Gid gid);
    const std::string& firstTrusted() const { return firstTrusted_; }

private:
    std::vector<Mirror> list_;
    // Comparisons started in this run, and the mirror whose bytes the file
    // holds first (named when another one differs).
    uint64_t checkSerials_ = 0;
    std::string firstTrusted_;
    bool byPieces_ = false;
};

}  // namespace tulvo::http
