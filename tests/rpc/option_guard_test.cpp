// Program-naming options over RPC: refused without a secret, before any
// change is applied.
#include <gtest/gtest.h>

#include "core/error.h"
#include "rpc/option_guard.h"

namespace tulvo::rpc {
namespace {

// Each row is one list of changes. The guard either returns, which allows the whole list, or
// throws for a program option found anywhere in it.
TEST(OptionGuard, ProgramOptionsNeedTheSecret)
{
    struct Case {
        const char* name;
        OptionPairs changes;
        bool secretSet;
        const char* refusal;  // null: allowed
    };
    // The rows mark the edges of the rule: a hook behind a harmless option is still found, an
    // empty value counts as a change, and a longer name that begins like a hook is left alone.
    const Case cases[] = {
        {"ordinary option without secret", {{"max-concurrent-downloads", "3"}}, false, nullptr},
        {"hook without secret", {{"dir", "/tmp"}, {"on-download-complete", "/bin/sh"}}, false,
         "--on-download-complete names a program to run; set rpc-secret to change it over RPC"},
        {"each hook option", {{"on-bt-download-complete", "x"}}, false,
         "--on-bt-download-complete names a program to run; set rpc-secret to change it over RPC"},
        {"emptying a hook is a change too", {{"on-download-start", ""}}, false,
         "--on-download-start names a program to run; set rpc-secret to change it over RPC"},
        {"hook with secret", {{"on-download-error", "/usr/bin/notify"}}, true, nullptr},
        {"a name that only starts like one", {{"on-download-started", "x"}}, false, nullptr},
    };
    for (const auto& c : cases) {
        // Both ways out are checked: returning requires a null refusal, and throwing requires a
        // text to compare with.
        try {
            refuseProgramOptions(c.changes, c.secretSet);
            EXPECT_EQ(c.refusal, nullptr) << c.name;
        } catch (const Error& e) {
            ASSERT_NE(c.refusal, nullptr) << c.name << ": " << e.what();
            EXPECT_STREQ(e.what(), c.refusal) << c.name;
            EXPECT_EQ(e.code, ErrorCode::Generic) << c.name;
        }
    }
    // Asks about the names directly, which also covers on-download-pause and on-download-stop,
    // absent from the rows above.
    for (const char* name : {"on-download-start", "on-download-pause", "on-download-stop", "on-download-complete",
                             "on-download-error", "on-bt-download-complete"})
        EXPECT_TRUE(namesProgram(name)) << name;
}

}  // namespace
}  // namespace tulvo::rpc
