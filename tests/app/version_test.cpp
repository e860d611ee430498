#include <dlfcn.h>

#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/version.h"
#include "core/usage.h"

extern "C" {
#include <libavformat/version.h>
#include <libavutil/version.h>
}

namespace tulvo {
namespace {

TEST(Usage, VersionTextNamesTheLinkedLibraries)
{
    const std::string text = versionText();
    EXPECT_TRUE(text.starts_with("tulvex version 3.1.0\n"));
    EXPECT_NE(text.find("\nEnabled Features: BitTorrent, ED2K, GZip, HTTPS, HLS/DASH, Message Digest, Metalink, "
                        "SFTP\n"),
              std::string::npos);
    const std::string libraries = std::string("\nLibraries: libcurl/") + curl_version_info(CURLVERSION_NOW)->version
        + " OpenSSL ";
    EXPECT_NE(text.find(libraries), std::string::npos);
    EXPECT_NE(text.find(std::string(" SQLite/") + sqlite3_libversion() + " Boost/1.74.0 "), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(versionString(), "3.1.0");
}

TEST(Usage, VersionTextLoadsNoFfmpegLibrary)
{
    // Loading libavformat maps some 150 libraries: half a second for a line.
    const std::string text = versionText();
    const std::string avformat = " libavformat/" + std::to_string(LIBAVFORMAT_VERSION_MAJOR) + ".";
    EXPECT_NE(text.find(avformat), std::string::npos) << text;
    for (const char* name : {"libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR)}) {
        void* loaded = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
        EXPECT_EQ(loaded, nullptr) << name << " is loaded";
        if (loaded)
            dlclose(loaded);
    }
}

}  // namespace
}  // namespace tulvo
