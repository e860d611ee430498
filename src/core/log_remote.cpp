/*
 * Shortens and escapes remote text, and meters log lines per sender. admit finds or creates the
 * sender's entry, restarts an ended window after telling its held count, then spends or refuses
 * one line. flush tells the same counts but erases the entries. Both take the time from the
 * caller, so their values must come from one nanosecond clock.
 */
#include "core/log_remote.h"

#include <utility>

#include "core/text.h"

namespace tulvo::log {

std::string remoteText(std::string_view text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return escapeControlBytes(text);
    // Cutting before escaping makes maxBytes count source bytes and leaves no escape split.
    return escapeControlBytes(cutUtf8(text, maxBytes)) + "...";
}

RemoteLineGate::RemoteLineGate(Level level, std::string prefix, std::string what, size_t lines, int64_t windowNs)
    : level_(level), prefix_(std::move(prefix)), what_(std::move(what)), lines_(lines), window_(windowNs)
{
}

void RemoteLineGate::tell(std::string_view sender, uint64_t held) const
{
    at(level_, "{}{} {} from {} not logged", prefix_, held, what_, sender);
}

bool RemoteLineGate::admit(std::string_view sender, int64_t now)
{
    auto found = senders_.find(sender);
    if (found == senders_.end()) {
        // Only a full table is swept here, to make room for the newcomer.
        if (senders_.size() >= maxSenders)
            flush(now);
        if (senders_.size() >= maxSenders) {
            ++heldOfOthers_;
            return false;
        }
        found = senders_.emplace(std::string(sender), Sender{now, 0, 0}).first;
    }
    Sender& state = found->second;
    if (now - state.windowStart >= window_) {
        if (state.held != 0)
            tell(sender, state.held);
        state = Sender{now, 0, 0};
    }
    if (state.written >= lines_) {
        ++state.held;
        return false;
    }
    ++state.written;
    return true;
}

void RemoteLineGate::flush(int64_t now)
{
    for (auto it = senders_.begin(); it != senders_.end();) {
        if (now - it->second.windowStart < window_) {
            ++it;
            continue;
        }
        if (it->second.held != 0)
            tell(it->first, it->second.held);
        it = senders_.erase(it);
    }
    // The shared count is told only once a new sender would fit again.
    if (heldOfOthers_ != 0 && senders_.size() < maxSenders) {
        tell("other senders", heldOfOthers_);
        heldOfOthers_ = 0;
    }
}

}  // namespace tulvo::log
