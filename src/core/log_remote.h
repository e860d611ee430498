// Text a remote party chose (a server's message or name, a peer's name, a
// search string) on its way into the log. Each text is cut to a fixed length
// and escaped, and lines are limited per sender, so that no sender can fill
// the log or rotate earlier history out of it; what is held back is counted
// and told in one line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/log.h"

namespace tulvo::log {

inline constexpr size_t remoteTextBytes = 200;

// The text's first maxBytes bytes (a UTF-8 sequence is not split), "..." when
// it was longer, with control bytes escaped (escapeControlBytes).
std::string remoteText(std::string_view text, size_t maxBytes = remoteTextBytes);

// Lets through at most `lines` lines per sender within one window that
// starts at the sender's first line. Lines held back are counted and told in
// one line at the gate's level, "{prefix}{n} {what} from {sender} not
// logged", when the sender's window has ended: at its next admitted line or
// at the next flush, whichever comes first. Senders are told apart by the
// caller's text (an address, a server key). Not thread-safe: one loop owns it.
class RemoteLineGate {
public:
    RemoteLineGate(Level level, std::string prefix, std::string what, size_t lines, int64_t windowNs);

    // True when the caller may write its line now.
    bool admit(std::string_view sender, int64_t now);
    // Tells what ended windows held back and forgets those senders; run it
    // now and then (a tick) so that a sender that fell silent is told too.
    void flush(int64_t now);

    // Senders with an open window or a count still to tell.
    size_t senderCount() const { return senders_.size(); }

    // Beyond this many senders at once, lines of new senders are held back
    // and told together as coming from other senders.
    static constexpr size_t maxSenders = 256;

private:
    struct Sender {
        int64_t windowStart = 0;
        size_t written = 0;
        uint64_t held = 0;
    };
    void tell(std::string_view sender, uint64_t held) const;

    Level level_;
    std::string prefix_;
    std::string what_;
    size_t lines_;
    int64_t window_;
    std::map<std::string, Sender, std::less<>> senders_;
    uint64_t heldOfOthers_ = 0;
};

}  // namespace tulvo::log
