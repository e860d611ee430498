// The select-file option's numbers and ranges, and the refusal of entries
// outside the files.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/select_file.h"
#include "support/failure.h"

namespace tulvo {
namespace {

using test::Failure;
using test::failureOf;

TEST(SelectFile, ParsesNumbersAndRanges)
{
    // Numbers start at 1 and files is the highest one allowed; ranges include both ends, so "5-5"
    // is just 5. The result is sorted and free of duplicates: "1-2,2,1-1" names 1 and 2 twice each
    // and gives {1, 2}. Blank entries are skipped, and a text without entries gives an empty list.
    struct Case {
        const char* text;
        int files;
        std::vector<int> expected;
    } cases[] = {
        {"1", 3, {1}},
        {"3,1,2", 3, {1, 2, 3}},
        {"2-4", 5, {2, 3, 4}},
        {"1-2,2,1-1", 3, {1, 2}},
        {" 2 , ,3 ", 3, {2, 3}},
        {"5-5", 5, {5}},
        {",, ,", 3, {}},
        {"", 3, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parseSelectFile(c.text, c.files), c.expected) << c.text;
}

TEST(SelectFile, RefusesEntriesOutsideTheFilesWithCode28)
{
    // The message quotes only the entry at fault, without its blanks: "1, 2-9" names "2-9"
    // although 1 is valid. In "3-2" both numbers are in range, but the order is refused. The
    // 20-digit number does not fit 64 bits and must not wrap round to a valid one.
    struct Case {
        const char* text;
        int files;
        const char* message;
    } cases[] = {
        {"4", 3, "Invalid select-file entry 4 for 3 file(s)"},
        {"0", 3, "Invalid select-file entry 0 for 3 file(s)"},
        {"1, 2-9", 3, "Invalid select-file entry 2-9 for 3 file(s)"},
        {"3-2", 3, "Invalid select-file entry 3-2 for 3 file(s)"},
        {"0-2", 3, "Invalid select-file entry 0-2 for 3 file(s)"},
        {"a", 3, "Invalid select-file entry a for 3 file(s)"},
        {"-2", 3, "Invalid select-file entry -2 for 3 file(s)"},
        {"1-", 3, "Invalid select-file entry 1- for 3 file(s)"},
        {"+1", 3, "Invalid select-file entry +1 for 3 file(s)"},
        {"1-2-3", 3, "Invalid select-file entry 1-2-3 for 3 file(s)"},
        {"99999999999999999999", 3, "Invalid select-file entry 99999999999999999999 for 3 file(s)"},
    };
    for (const Case& c : cases) {
        // The lambda lets failureOf run the call and hand back its code and message for
        // comparison.
        const Failure f = failureOf([&] { parseSelectFile(c.text, c.files); });
        EXPECT_EQ(f.code, ErrorCode::BadInput) << c.text;
        EXPECT_EQ(f.message, c.message) << c.text;
    }
}

}  // namespace
}  // namespace tulvo
