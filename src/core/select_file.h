// The select-file option: a list of 1-based file numbers and ranges.
#pragma once

#include <string_view>
#include <vector>

namespace tulvo {

// "1,3-5" for 6 files gives {1, 3, 4, 5}: sorted, without repeats. Blank and
// empty pieces are skipped; a text of only separators gives an empty list.
// Any other piece throws Error 28 "Invalid select-file entry {} for {} file(s)".
std::vector<int> parseSelectFile(std::string_view text, int fileCount);

}  // namespace tulvo
