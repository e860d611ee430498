// The FFmpeg functions media code calls, opened from the installed libraries
// when the first media worker needs them (see core/ffmpeg_library.h for why
// they are never linked). Private to src/media; FFmpeg's own headers stay in
// the .cpp files that use its types.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct AVDictionary;
struct AVFormatContext;
struct AVInputFormat;
struct AVIOContext;
struct AVPacket;

namespace tulvo::media {

using FfmpegLogCallback = void (*)(void*, int, const char*, va_list);

struct FfmpegApi {
    // libavutil
    void (*logSetLevel)(int level);
    int (*logGetLevel)();
    void (*logSetCallback)(FfmpegLogCallback callback);
    int (*logFormatLine2)(void* context, int level, const char* format, va_list arguments, char* line,
                          int lineSize, int* printPrefix);
    void* (*malloc)(size_t size);
    void (*free)(void* pointer);
    int (*strerror)(int code, char* buffer, size_t size);
    // libavcodec
    AVPacket* (*packetAlloc)();
    void (*packetFree)(AVPacket** packet);
    // libavformat
    AVFormatContext* (*formatAllocContext)();
    int (*formatOpenInput)(AVFormatContext** context, const char* url, const AVInputFormat* format,
                           AVDictionary** options);
    int (*formatFindStreamInfo)(AVFormatContext* context, AVDictionary** options);
    void (*formatCloseInput)(AVFormatContext** context);
    void (*formatFreeContext)(AVFormatContext* context);
    int (*readFrame)(AVFormatContext* context, AVPacket* packet);
    AVIOContext* (*ioAllocContext)(unsigned char* buffer, int bufferSize, int writeFlag, void* opaque,
                                   int (*read)(void*, uint8_t*, int), int (*write)(void*, uint8_t*, int),
                                   int64_t (*seek)(void*, int64_t, int));
    void (*ioContextFree)(AVIOContext** context);
};

// Loaded on the first call; later calls return the same table. Throws a
// Failure (kind 5) naming the missing library or function, and the next call
// tries again.
const FfmpegApi& ffmpeg();

}  // namespace tulvo::media
