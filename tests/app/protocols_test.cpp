// The kinds the program registers, as task creation meets them: a
// "thunder://" link is unwrapped into the download of the URL it wraps.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/protocols.h"
#include "core/error.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/protocol_kind.h"
#include "engine/task_creation.h"

namespace tulvo {
namespace {

// One table covers success and refusal: code None means a task whose sole URI is text, while
// another code means createTasks throws and text is the error message.
TEST(Protocols, ThunderLinksBecomeTheDownloadOfWhatTheyWrap)
{
    auto global = std::make_shared<Options>();
    Engine engine(global);
    // Has to come before createTasks, which works from the kinds registered on this engine.
    registerProtocols(engine.protocols());
    struct Case {
        const char* name;
        std::string link;
        ErrorCode code;
        std::string text;  // the download's URIs, or the refusal
    };
    const Case cases[] = {
        {"to an HTTP download", "thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vZmlsZS56aXBaWg==", ErrorCode::None,
         "http://example.com/file.zip"},
        {"upper case, blanks and slashes", " \tTHUNDER://QUFodHRwOi8vZXhhbXBsZS5jb20vZmlsZS56aXBaWg==//\n", ErrorCode::None,
         "http://example.com/file.zip"},
        {"to a scheme nobody takes", "thunder://QUFmdHA6Ly9oL3haWg==", ErrorCode::BadInput, "Unsupported URI: ftp://h/x"},
        {"not decodable", "thunder://!!!", ErrorCode::BadInput, "Invalid Thunder link: thunder://!!!"},
    };
    for (const Case& c : cases) {
        // Built anew for each case because createTasks changes the vector it is given.
        std::vector<std::string> uris{c.link};
        try {
            const std::vector<TaskPtr> tasks = createTasks(engine, uris, makeTaskOptions(engine, {}));
            // Stops the test on a wrong count, so that tasks[0] below is not read from an empty
            // vector.
            ASSERT_EQ(tasks.size(), 1u) << c.name;
            EXPECT_EQ(tasks[0]->uris(), std::vector<std::string>{c.text}) << c.name;
            // Catches a link that should have been refused but produced a task: its code is
            // BadInput, not None.
            EXPECT_EQ(c.code, ErrorCode::None) << c.name;
            EXPECT_EQ(uris, std::vector<std::string>{c.text}) << c.name;  // rewritten in place
        } catch (const Error& e) {
            // Also fails a case that should have succeeded, since no thrown message equals its
            // expected URI under code None.
            EXPECT_EQ(std::pair(e.code, std::string(e.what())), std::pair(c.code, c.text)) << c.name;
        }
    }
}

}  // namespace
}  // namespace tulvo
