// The FFmpeg functions media code calls, opened from the installed libraries
// when the first media worker needs them (see core/ffmpeg_library.h for why
// they are never linked). Private to src/media; FFmpeg's own headers stay in
// the .cpp files that use its types.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// FFmpeg's types, complete only where its headers are included.
struct AVChannelLayout;
struct AVCodecParameters;
struct AVDictionary;
struct AVFormatContext;
struct AVIOContext;
struct AVInputFormat;
struct AVOutputFormat;
struct AVPacket;
struct AVRational;
struct AVStream;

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
    int64_t (*rescaleQ)(int64_t value, AVRational from, AVRational to);
    int64_t (*compareMod)(uint64_t a, uint64_t b, uint64_t mod);
    int (*parseTime)(int64_t* result, const char* text, int duration);
    int (*dictCopy)(AVDictionary** destination, const AVDictionary* source, int flags);
    int (*channelLayoutCompare)(const AVChannelLayout* a, const AVChannelLayout* b);

    // libavcodec
    AVPacket* (*packetAlloc)();
    void (*packetFree)(AVPacket** packet);
    void (*packetUnref)(AVPacket* packet);
    void (*packetMoveRef)(AVPacket* destination, AVPacket* source);
    int (*newPacket)(AVPacket* packet, int size);
    int (*packetCopyProps)(AVPacket* destination, const AVPacket* source);
    uint8_t* (*packetNewSideData)(AVPacket* packet, int type, size_t size);
    void (*packetRescaleTs)(AVPacket* packet, AVRational from, AVRational to);
    AVCodecParameters* (*parametersAlloc)();
    void (*parametersFree)(AVCodecParameters** parameters);
    int (*parametersCopy)(AVCodecParameters* destination, const AVCodecParameters* source);
    const char* (*codecName)(int codecId);

    // libavformat
    AVFormatContext* (*formatAllocContext)();
    void (*formatFreeContext)(AVFormatContext* context);
    int (*formatOpenInput)(AVFormatContext** context, const char* url, const AVInputFormat* format,
                           AVDictionary** options);
    int (*formatFindStreamInfo)(AVFormatContext* context, AVDictionary** options);
    void (*formatCloseInput)(AVFormatContext** context);
    AVIOContext* (*ioAllocContext)(unsigned char* buffer, int size, int writeFlag, void* opaque,
                                   int (*read)(void*, uint8_t*, int), int (*write)(void*, uint8_t*, int),
                                   int64_t (*seek)(void*, int64_t, int));
    void (*ioContextFree)(AVIOContext** context);
    void (*ioFlush)(AVIOContext* context);
    int (*readFrame)(AVFormatContext* context, AVPacket* packet);
    int (*seekFile)(AVFormatContext* context, int streamIndex, int64_t minimum, int64_t wanted, int64_t maximum,
                    int flags);
    int (*allocOutputContext2)(AVFormatContext** context, const AVOutputFormat* format, const char* name,
                               const char* path);
    AVStream* (*newStream)(AVFormatContext* context, const void* codec);
    int (*queryCodec)(const AVOutputFormat* format, int codecId, int compliance);
    int (*writeHeader)(AVFormatContext* context, AVDictionary** options);
    int (*interleavedWriteFrame)(AVFormatContext* context, AVPacket* packet);
    int (*writeTrailer)(AVFormatContext* context);
};

// Loaded on the first call, with FFmpeg's log level set to warning and
// ffmpegLogCallback installed; later calls return the same table, and a call
// made while another thread loads it waits for that load. Throws a Failure
// (kind 5) naming the missing library or function, and the next call tries
// again.
const FfmpegApi& ffmpeg();

// FFmpeg's warnings and errors, at debug, as "media: ffmpeg: ...".
void ffmpegLogCallback(void* context, int level, const char* format, va_list arguments);

}  // namespace tulvo::media
