// Remote text on its way into the log: cut without splitting a character,
// escaped, and limited per sender with one line telling what was held back.
#include <string>

#include <gtest/gtest.h>

#include "core/log_remote.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tulvo {
namespace {

TEST(RemoteText, CutToItsLengthAtACharacterBoundaryAndEscaped)
{
    struct Case {
        const char* name;
        std::string text;
        size_t max;
        std::string expected;
    };
    const Case cases[] = {
        {"short text unchanged", "Welcome", 10, "Welcome"},
        {"exactly the length", "0123456789", 10, "0123456789"},
        {"longer text cut", "0123456789AB", 10, "0123456789..."},
        // "é" is two bytes: the cut leaves it out whole rather than halve it.
        {"character not split", "012345678\xC3\xA9", 10, "012345678..."},
        {"line breaks escaped", "a\r\nb", 10, "a\\x0d\\x0ab"},
        {"escape after the cut", std::string(9, 'x') + "\n\n", 10, std::string(9, 'x') + "\\x0a..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(log::remoteText(c.text, c.max), c.expected) << c.name;
    EXPECT_EQ(log::remoteText(std::string(65000, 'n')).size(), log::remoteTextBytes + 3);
}

TEST(RemoteLineGate, LinesPerSenderWithinAWindowAndOneLineForWhatWasHeldBack)
{
    test::TempDir dir;
    test::LogCapture log(dir, log::Level::Info);
    constexpr int64_t second = 1'000'000'000;
    log::RemoteLineGate gate(log::Level::Info, "ED2K: ", "server messages", 3, 60 * second);

    int admitted = 0;
    for (int i = 0; i < 1000; ++i)
        admitted += gate.admit("198.51.100.1:4661", i) ? 1 : 0;
    EXPECT_EQ(admitted, 3);
    // Another sender has its own allowance.
    EXPECT_TRUE(gate.admit("198.51.100.2:4661", 5));
    EXPECT_EQ(log.count("not logged"), 0u);

    // The window's end: the next line is preceded by the count.
    EXPECT_TRUE(gate.admit("198.51.100.1:4661", 60 * second));
    EXPECT_EQ(log.count("ED2K: 997 server messages from 198.51.100.1:4661 not logged"), 1u);

    // Two more lines fit this window; a sender that then falls silent is told
    // at the flush after its window.
    for (int i = 0; i < 5; ++i)
        gate.admit("198.51.100.1:4661", 61 * second);
    gate.flush(100 * second);
    EXPECT_EQ(log.count("ED2K: 3 server messages from 198.51.100.1:4661 not logged"), 0u);
    gate.flush(120 * second);
    EXPECT_EQ(log.count("ED2K: 3 server messages from 198.51.100.1:4661 not logged"), 1u);
    EXPECT_EQ(log.count("from 198.51.100.2:4661 not logged"), 0u);
    EXPECT_EQ(gate.senderCount(), 0u);
}

TEST(RemoteLineGate, SendersBeyondItsTableAreHeldBackTogether)
{
    test::TempDir dir;
    test::LogCapture log(dir, log::Level::Info);
    log::RemoteLineGate gate(log::Level::Info, "ED2K: ", "server messages", 1, 10);
    for (size_t i = 0; i < log::RemoteLineGate::maxSenders; ++i)
        EXPECT_TRUE(gate.admit("sender " + std::to_string(i), 0));
    EXPECT_FALSE(gate.admit("one more", 1));
    EXPECT_FALSE(gate.admit("and another", 2));
    EXPECT_EQ(gate.senderCount(), log::RemoteLineGate::maxSenders);
    // Once windows end there is room again, and the count is told.
    EXPECT_TRUE(gate.admit("one more", 10));
    EXPECT_EQ(log.count("ED2K: 2 server messages from other senders not logged"), 1u);
}

}  // namespace
}  // namespace tulvo
