// One Kad lookup's walk: ask the nearest unasked candidates, alpha at a time
// (more once widened), until the nearest `width` live ones have answered;
// then act on those. Acting also happens early, through the filter, on each
// candidate as it answers.
#include "ed2k/kad_lookup.h"

#include <algorithm>

namespace tulvo::ed2k {

KadLookup::KadLookup(bool isKeyword, std::string target, uint64_t parameter, Filter filter, uint64_t maxActs,
                     uint64_t alpha, uint64_t width)
    : isKeyword_(isKeyword),
      target_(std::move(target)),
      parameter_(parameter),
      filter_(std::move(filter)),
      maxActs_(maxActs),
      alpha_(alpha == 0 ? defaultAlpha : alpha),
      width_(width == 0 ? defaultWidth : width)
{
    if (target_.size() != kadIdLength)
        throw ProtocolError("Bad ED2K Kad id length.");
}

KadLookupCandidate* KadLookup::find(const KadContact& contact)
{
    for (KadLookupCandidate& candidate : candidates_)
        if (sameKadContact(candidate.contact, contact))
            return &candidate;
    return nullptr;
}

void KadLookup::add(const KadContact& contact)
{
    // Only what a request needs; the routing table judges the rest.
    if (contact.id.size() != kadIdLength || contact.address.empty() || contact.udpPort == 0)
        return;
    if (KadLookupCandidate* known = find(contact)) {
        KadContact& stored = known->contact;
        if (stored.tcpPort == 0)
            stored.tcpPort = contact.tcpPort;
        if (stored.version == 0)
            stored.version = contact.version;
        if (stored.udpKey == 0)
            stored.udpKey = contact.udpKey;
        return;
    }
    // Before equally distant ones: the first candidate not nearer than the new one.
    const auto at = std::find_if(candidates_.begin(), candidates_.end(), [&](const KadLookupCandidate& c) {
        return !kadCloser(target_, c.contact.id, contact.id);
    });
    candidates_.insert(at, KadLookupCandidate{contact});
    // Asked candidates stay: their answers or time-outs must still find them.
    while (candidates_.size() > maxCandidates && !candidates_.back().asked)
        candidates_.pop_back();
}

KadLookup::Actions KadLookup::step()
{
    Actions actions;
    if (done_ || converged_)
        return actions;
    bool busy = false;
    uint64_t counted = 0;
    for (KadLookupCandidate& candidate : candidates_) {
        if (counted == width_)
            break;
        if (candidate.failed)
            continue;
        ++counted;
        if (candidate.responded)
            continue;
        busy = true;
        if (!candidate.asked && inFlight_ < alpha_ + extra_) {
            candidate.asked = true;
            ++queriesSent_;
            ++inFlight_;
            actions.push_back({KadLookupAction::Query, candidate.contact});
        }
    }
    if (busy)
        return actions;

    converged_ = true;
    counted = 0;
    for (KadLookupCandidate& candidate : candidates_) {
        if (counted == width_)
            break;
        if (!candidate.responded)
            continue;
        ++counted;
        act(candidate, true, actions);
    }
    if (actsOutstanding_ == 0)
        done_ = true;
    return actions;
}

void KadLookup::act(KadLookupCandidate& candidate, bool forced, Actions& actions)
{
    if (candidate.acted || actsStarted_ >= maxActs_ || !filter_)
        return;
    if (!forced && !filter_(candidate.contact))
        return;
    candidate.acted = true;
    ++actsStarted_;
    ++actsOutstanding_;
    actions.push_back({KadLookupAction::Act, candidate.contact});
}

KadLookup::Actions KadLookup::addCandidates(const std::vector<KadContact>& contacts)
{
    for (const KadContact& contact : contacts)
        add(contact);
    return step();
}

KadLookup::Actions KadLookup::onResponse(const KadContact& sender, const std::vector<KadContact>& contacts)
{
    Actions actions;
    if (done_)
        return actions;
    // An unasked sender's contacts are welcome, but it does not count as answered.
    KadLookupCandidate* candidate = find(sender);
    if (candidate && candidate->asked && !candidate->responded) {
        candidate->responded = true;
        candidate->failed = false;
        ++responses_;
        if (inFlight_ > 0)
            --inFlight_;
        act(*candidate, false, actions);
    }
    // add() may move candidates; nothing below holds the pointer.
    for (const KadContact& contact : contacts)
        add(contact);
    Actions next = step();
    actions.insert(actions.end(), next.begin(), next.end());
    return actions;
}

KadLookup::Actions KadLookup::onQueryFailed(const KadContact& contact)
{
    KadLookupCandidate* candidate = find(contact);
    if (candidate && !candidate->failed && !candidate->responded) {
        candidate->failed = true;
        if (inFlight_ > 0)
            --inFlight_;
    }
    return step();
}

KadLookup::Actions KadLookup::widen()
{
    if (extra_ < 2 * alpha_)
        ++extra_;
    return step();
}

bool KadLookup::finishAct()
{
    bool none = true;
    if (actsOutstanding_ > 0)
        none = --actsOutstanding_ == 0;
    if (none && converged_)
        done_ = true;
    return none;
}

bool KadLookup::actDone(const KadContact&)
{
    return finishAct();
}

bool KadLookup::actFailed(const KadContact& contact)
{
    if (KadLookupCandidate* candidate = find(contact))
        candidate->failed = true;
    return finishAct();
}

}  // namespace tulvo::ed2k
