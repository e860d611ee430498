/*
 * Opens a library by its versioned file name, bound lazily and kept mapped even after dlclose.
 */
#include "core/ffmpeg_library.h"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tulvo {

void* openFfmpegLibrary(std::string_view name, int major)
{
    const std::string file = fmt::format("lib{}.so.{}", name, major);
    return dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
}

}  // namespace tulvo
