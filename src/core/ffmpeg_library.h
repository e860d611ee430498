// FFmpeg's libraries are opened at run time, never linked: linking them costs
// every run a fifth of a second and tens of MiB before main, and only the
// downloads that remux (and the version text) use them.
#pragma once

#include <string_view>

namespace tulvo {

// The installed library "lib<name>.so.<major>" of the major version the
// program is built for, or null when it is missing. Never unloaded: the
// libraries keep start-up allocations in their globals.
void* openFfmpegLibrary(std::string_view name, int major);

}  // namespace tulvo
