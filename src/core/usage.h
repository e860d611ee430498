// The program's self-description: the usage text generated from the option
// table for one help topic, and the version text with library versions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tulvo {

std::string versionString();
std::vector<std::string> enabledFeatures();
// Both texts are whole, printed by the caller without an added line end.
std::string versionText();
// Topic "#all", "#<tag>", or a keyword matched inside option names.
std::string usageText(std::string_view topic);

}  // namespace tulvo
