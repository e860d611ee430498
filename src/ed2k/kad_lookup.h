// The bookkeeping of one iterative Kad lookup toward a target: candidates
// nearest first, whom to ask next within the parallel limit, when the
// nearest have all answered, and whom to send the lookup's own request. It
// sends nothing and keeps no clock: each operation returns the actions its
// owner carries out, and the owner reports answers, time-outs and finished
// acts back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ed2k/kad_packets.h"

namespace tulvo::ed2k {

struct KadLookupCandidate {
    KadContact contact;
    bool asked = false;
    bool responded = false;
    bool failed = false;
    bool acted = false;
};

struct KadLookupAction {
    enum Kind : uint8_t { Query = 0, Act = 1 };
    Kind kind = Query;  // Query: a contact request for the target; Act: the lookup's own request
    KadContact contact;
};

class KadLookup {
public:
    using Filter = std::function<bool(const KadContact&)>;
    using Actions = std::vector<KadLookupAction>;

    static constexpr uint64_t defaultAlpha = 3;
    static constexpr uint64_t defaultWidth = 8;
    static constexpr size_t maxCandidates = 128;

    // Throws "Bad ED2K Kad id length." unless the target is 16 bytes. An empty
    // filter means the lookup never acts; 0 for alpha or width takes the default.
    KadLookup(bool isKeyword, std::string target, uint64_t parameter, Filter filter, uint64_t maxActs,
              uint64_t alpha = 0, uint64_t width = 0);

    Actions addCandidates(const std::vector<KadContact>& contacts);
    // The sender answered a contact request with these contacts.
    Actions onResponse(const KadContact& sender, const std::vector<KadContact>& contacts);
    Actions onQueryFailed(const KadContact& contact);
    // The owner saw no progress for a while: one more query may be in flight.
    Actions widen();
    // True when no act is outstanding any more.
    bool actDone(const KadContact& contact);
    bool actFailed(const KadContact& contact);

    bool isKeyword() const { return isKeyword_; }
    const std::string& target() const { return target_; }
    uint64_t parameter() const { return parameter_; }
    uint64_t alpha() const { return alpha_; }
    uint64_t width() const { return width_; }
    uint64_t inFlight() const { return inFlight_; }
    uint64_t extra() const { return extra_; }
    uint64_t queriesSent() const { return queriesSent_; }
    uint64_t responses() const { return responses_; }
    uint64_t actsStarted() const { return actsStarted_; }
    uint64_t actsOutstanding() const { return actsOutstanding_; }
    bool converged() const { return converged_; }
    bool done() const { return done_; }
    const std::vector<KadLookupCandidate>& candidates() const { return candidates_; }

private:
    KadLookupCandidate* find(const KadContact& contact);
    void add(const KadContact& contact);
    Actions step();
    void act(KadLookupCandidate& candidate, bool forced, Actions& actions);
    bool finishAct();

    bool isKeyword_;
    std::string target_;
    uint64_t parameter_;
    Filter filter_;
    uint64_t maxActs_;
    uint64_t alpha_;
    uint64_t width_;
    uint64_t inFlight_ = 0;
    uint64_t extra_ = 0;
    uint64_t queriesSent_ = 0;
    uint64_t responses_ = 0;
    uint64_t actsStarted_ = 0;
    uint64_t actsOutstanding_ = 0;
    bool converged_ = false;
    bool done_ = false;
    std::vector<KadLookupCandidate> candidates_;  // nearest to target_ first
};

}  // namespace tulvo::ed2k
