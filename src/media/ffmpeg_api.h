// The FFmpeg functions media code calls, opened from the installed libraries
// when the first media worker needs them (see core/ffmpeg_library.h for why
// they are never linked). Private to src/media; FFmpeg's own headers stay in
// the .cpp files that use its types.
#pragma once

#include <cstdarg>

namespace tulvo::media {

using FfmpegLogCallback = void (*)(void*, int, const char*, va_list);

struct FfmpegApi {
    // libavutil
    void (*logSetLevel)(int level);
    int (*logGetLevel)();
    void (*logSetCallback)(FfmpegLogCallback callback);
    int (*logFormatLine2)(void* context, int level, const char* format, va_list arguments, char* line,
                          int lineSize, int* printPrefix);
};

// Loaded on the first call; later calls return the same table. Throws a
// Failure (kind 5) naming the missing library or function, and the next call
// tries again.
const FfmpegApi& ffmpeg();

}  // namespace tulvo::media
