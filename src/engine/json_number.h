// The text of a JSON number as clients see it, wherever it is written: in a
// serialized answer, or as an option value read from a number parameter
// (option values travel as strings).
#pragma once

#include <string>

#include "engine/task.h"

namespace tulvo {

// Integers in decimal; doubles in their shortest round-trip form with a
// capital E exponent ("1E0", "-2.5E-7"), infinities as "1e99999" and
// "-1e99999" and NaN as "null", so the text stays JSON. Anything that is not
// a number gives "null".
std::string jsonNumberText(const Json& number);
void appendJsonNumber(const Json& number, std::string& out);

}  // namespace tulvo
