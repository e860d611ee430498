// The program's self-description: the usage text generated from the option
// table for one help topic, the version number and the enabled features.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tulvo {

std::string versionString();
// The features offered (by the registered protocols) and the program's own:
// the known ones in their fixed order, then any other in the order offered,
// each once.
std::vector<std::string> enabledFeatures(const std::vector<std::string>& offered);
// Whole, printed by the caller without an added line end.
// Topic "#all", "#<tag>", or a keyword matched inside option names; a topic
// that matches no option is Error 28.
std::string usageText(std::string_view topic);

}  // namespace tulvo
