// The version text: the program's version, its features and the version of
// every library it is built on: asked at run time of the linked ones, as
// the build knew them for FFmpeg and libtorrent, which are loaded only where
// they are used. It lives at the program's top because it names every
// library the program links.
#include "app/version.h"

#include <boost/version.hpp>
#include <curl/curl.h>
#include <expat.h>
#include <fmt/format.h>
#include <libtorrent/version.hpp>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>
#include <spdlog/version.h>
#include <sqlite3.h>
#include <zlib.h>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
}

#include "core/usage.h"
#include "engine/protocol_kind.h"

namespace tulvo {

namespace {

// FFmpeg's libraries as the build knew them: asking the installed ones
// means loading libavformat, which maps some 150 libraries and costs half
// a second and tens of MiB for a line of text. The major version is the one
// the program loads at run time (ffmpeg_library.h).
std::string ffmpegPart(std::string_view name, unsigned major, unsigned minor, unsigned micro)
{
    return fmt::format(" lib{}/{}.{}.{}", name, major, minor, micro);
}

// curl reports some of its own libraries with a "name/" prefix, some without.
std::string curlPart(const char* text, std::string_view name)
{
    if (!text || !*text)
        return {};
    std::string_view value(text);
    if (value.starts_with(name) && value.size() > name.size() && value[name.size()] == '/')
        return fmt::format(" {}", value);
    return fmt::format(" {}/{}", name, value);
}

}  // namespace

std::string versionText(const ProtocolList& protocols)
{
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    std::string expat = XML_ExpatVersion();  // "expat_2.5.0"
    if (auto underscore = expat.find('_'); underscore != std::string::npos)
        expat = expat.substr(underscore + 1);

    std::string text = fmt::format("tulvex version {}\n", versionString());
    text += "Copyright (C) 2026 the tulvex developers.\n";
    text += "Built on libcurl, OpenSSL, SQLite, Boost, libtorrent-rasterbar, expat, FFmpeg, zlib, spdlog and fmt, "
            "each under its own licence.\n";
    text += "\n";
    text += "This is free software: you may use, copy and redistribute it under the terms of its licence.\n"
            "There is NO WARRANTY, to the extent permitted by law.\n";
    text += "\n";
    text += fmt::format("Enabled Features: {}\n", fmt::join(enabledFeatures(protocols.features()), ", "));
    text += fmt::format("Libraries: libcurl/{} {} SQLite/{} Boost/{}.{}.{}", curl->version,
        OpenSSL_version(OPENSSL_VERSION), sqlite3_libversion(), BOOST_VERSION / 100000,
        BOOST_VERSION / 100 % 1000, BOOST_VERSION % 100);
    text += fmt::format(" libtorrent/{} expat/{} zlib/{}", LIBTORRENT_VERSION, expat, zlibVersion());
    text += curlPart(curl->libssh_version, "libssh2");
    text += curlPart(curl->nghttp2_version, "nghttp2");
    text += ffmpegPart("avformat", LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_MINOR, LIBAVFORMAT_VERSION_MICRO);
    text += ffmpegPart("avcodec", LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_MINOR, LIBAVCODEC_VERSION_MICRO);
    text += ffmpegPart("avutil", LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_MINOR, LIBAVUTIL_VERSION_MICRO);
    text += fmt::format(" spdlog/{}.{}.{} fmt/{}.{}.{} nlohmann-json/{}.{}.{}\n", SPDLOG_VER_MAJOR,
        SPDLOG_VER_MINOR, SPDLOG_VER_PATCH, FMT_VERSION / 10000, FMT_VERSION / 100 % 100, FMT_VERSION % 100,
        NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR, NLOHMANN_JSON_VERSION_PATCH);
    return text;
}

}  // namespace tulvo
