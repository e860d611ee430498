/*
 * Drives the retry policy for opening the output file with made-up error codes and checks when it
 * answers with a wait and when it gives up. Each failure is reported through openRetryWait, whose
 * empty result is final, and opened tells the policy that an attempt succeeded. The count of
 * failures lives in the policy object, so the order of calls decides the outcome.
 */
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/options.h"
#include "http/failure_policy.h"
#include "http/mirror_set.h"

namespace tulvo::http {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

// An open that fails for want of descriptors waits while other downloads end
// and free theirs; with none ending between failures, max-tries ends it.
TEST(FailurePolicy, OpensShortOfDescriptorsWaitWhileOthersEnd)
{
    // endedAtEachFailure is a running total, and just its growth counts. With max-tries 3, the
    // list 0, 1, 2, 2, 2 starts the count afresh at 1 and at 2; the second 2 is then the second
    // failure and the third 2 the third, which is final after four waits.
    struct Case {
        const char* name;
        int error;
        std::vector<uint64_t> endedAtEachFailure;
        size_t waits;  // failures answered with a wait; the next one is final
    };
    const Case cases[] = {
        {"nothing ends: max-tries attempts", EMFILE, {0, 0, 0}, 2},
        {"the system's table is full alike", ENFILE, {7, 7, 7}, 2},
        {"one ends between every attempt", EMFILE, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 9},
        {"others stop ending", EMFILE, {0, 1, 2, 2, 2}, 4},
        {"a missing folder is final", ENOENT, {0}, 0},
        {"a refused one too", EACCES, {0}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.set("max-tries", "3");
        MirrorSet mirrors({"http://127.0.0.1/f.bin"});
        const DownloadPhase phase = DownloadPhase::Opening;
        // A new policy for each row keeps failures of one case from counting in the next.
        FailurePolicy policy(mirrors, options, phase, 1);
        size_t waits = 0;
        for (uint64_t ended : c.endedAtEachFailure) {
            const std::optional<int64_t> wait =
                policy.openRetryWait(std::error_code(c.error, std::system_category()), "f.bin", ended);
            if (!wait)
                break;
            ++waits;
            EXPECT_GT(*wait, 0);
            EXPECT_LE(*wait, 4 * kSecond) << "a wait past the others' turn";
        }
        EXPECT_EQ(waits, c.waits);
    }
}

// With max-tries 2 the second failure in a row is final. The call to opened in between makes the
// next failure a first one again, so it still gets a wait and the one after it does not.
TEST(FailurePolicy, AnOpenedFileStartsTheCountAgain)
{
    Options options;
    options.set("max-tries", "2");
    MirrorSet mirrors({"http://127.0.0.1/f.bin"});
    const DownloadPhase phase = DownloadPhase::Opening;
    FailurePolicy policy(mirrors, options, phase, 1);
    const std::error_code shortage(EMFILE, std::system_category());
    EXPECT_TRUE(policy.openRetryWait(shortage, "f.bin", 0));
    policy.opened();
    EXPECT_TRUE(policy.openRetryWait(shortage, "f.bin", 0));
    EXPECT_FALSE(policy.openRetryWait(shortage, "f.bin", 0));
}

}  // namespace
}  // namespace tulvo::http
