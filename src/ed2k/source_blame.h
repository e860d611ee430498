// Who sent the bytes of the parts not yet verified, and what a part that
// fails its hash says about them. Several sources may fill one part, so a
// failure only makes each of its senders a suspect: a suspect is cleared of
// the failures it shared by a part it helped make verify, and counts as a liar once it stands behind
// two failures (shared or not). A failed part is then fetched again from one
// source alone, and when it verifies, the bytes each source had sent for the
// failed copy are compared with the verified ones: a source whose bytes
// differ lied, one whose bytes match did not. Failures a source shared are
// counted against it once those parts have been fetched again. Runs on the
// engine's loop; the
// digests come from the task's file jobs.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tulvo::ed2k {

// Who a source is across its clients' lives: its address and TCP port, or
// for a peer reached through its server its low ID and port. The key of no
// source stands for bytes of unknown origin (stored progress, tests).
struct SourceKey {
    uint32_t address = 0;  // wire order; 0 for a low ID
    uint32_t lowId = 0;
    uint16_t port = 0;
    auto operator<=>(const SourceKey&) const = default;
};

// As the peer client names itself in log lines.
std::string describeSource(const SourceKey& key);

class SourceBlame {
public:
    using Range = std::pair<int64_t, int64_t>;  // end exclusive
    // Bytes of a part as they are on disk now, and who sent them.
    struct Sent {
        Range range;
        SourceKey sender;
    };
    // A source found lying, and the reason for the log.
    struct Liar {
        SourceKey source;
        std::string reason;
    };

    // Failed copies kept per part for the comparison with the verified one.
    static constexpr size_t attemptsKept = 4;
    static constexpr uint32_t failureLimit = 2;

    void reset(uint64_t partCount);

    // Bytes [begin, end) of the part arrived from the sender; a later sender
    // of the same bytes replaces an earlier one, as its write lands later.
    void noteSent(uint64_t part, int64_t begin, int64_t end, const SourceKey& sender);
    // Who sent what of the part since it was last emptied; the part starts over.
    std::vector<Sent> takeSent(uint64_t part);

    // The part failed; sent is what takeSent gave. Its senders are suspects;
    // the part is fetched again from one source. Gives the sources now
    // counted as liars.
    std::vector<Liar> failed(uint64_t part, const std::vector<Sent>& sent);
    // The MD4 of each range of that failed copy, read before its new bytes.
    void failedDigests(uint64_t part, const std::vector<Sent>& sent, const std::vector<std::string>& digests);
    // The part verified with these senders: they are cleared. Gives the
    // ranges of the failed copies to compare (empty when there are none).
    std::vector<Range> verified(uint64_t part, const std::vector<Sent>& sent);
    // The digests of those ranges in the verified part: every source whose
    // failed bytes differ is a liar, but for the senders of the verified
    // copy (sent, as verified had it): a part it helped make verify clears it.
    std::vector<Liar> proved(uint64_t part, const std::vector<Range>& ranges, const std::vector<std::string>& digests,
                             const std::vector<Sent>& sent);
    // The sources behind two failures once the parts they shared have been
    // fetched again (after a verification that left nothing to compare).
    std::vector<Liar> judgeAll();

    // A failed part goes to one source at a time: the owner that first takes
    // blocks of it, until it lets go of its requests. Set as soon as the part
    // fails (failed() comes once its digests are read).
    void refetchAlone(uint64_t part);
    bool mayTake(uint64_t part, const void* owner) const;
    void took(uint64_t part, const void* owner);
    void released(const void* owner);

    bool isLiar(const SourceKey& key) const { return liars_.count(key) != 0; }
    // Failures a source stands behind and has not been cleared of.
    uint32_t suspicion(const SourceKey& key) const;

private:
    struct Attempt {
        std::vector<Sent> sent;
        std::vector<std::string> digests;  // one per sent range
        bool explained = false;  // a liar among its senders was named
    };
    struct Suspect {
        uint32_t failures = 0;
        uint32_t alone = 0;  // of those, failures it alone sent
    };

    std::vector<Liar> judge(const std::vector<SourceKey>& candidates);
    // A part the source failed with others is still to be fetched again.
    bool awaitingRefetch(const SourceKey& key) const;
    void name(const SourceKey& key, std::string reason, std::vector<Liar>& out);

    std::vector<std::vector<Sent>> sent_;  // per part, by range start
    std::map<uint64_t, std::vector<Attempt>> attempts_;  // failed copies by part, oldest first
    std::map<SourceKey, Suspect> suspects_;
    std::map<uint64_t, const void*> solo_;  // failed parts; the owner fetching it, or none yet
    std::set<SourceKey> liars_;
};

}  // namespace tulvo::ed2k
