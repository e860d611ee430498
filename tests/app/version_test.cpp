/*
 * Checks the version text against the protocol kinds registered in a ProtocolList and against the
 * libraries the test itself is linked with. Each text test fills a fresh list through
 * registerProtocols, builds the text from it and searches for whole fragments, so a changed order
 * or separator fails too. The last test also asks the dynamic loader whether building the text
 * pulled in FFmpeg.
 */
#include <dlfcn.h>

#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/protocols.h"
#include "app/version.h"
#include "core/usage.h"
#include "engine/protocol_kind.h"
#include "support/program_tables.h"

extern "C" {
#include <libavformat/version.h>
#include <libavutil/version.h>
}

namespace tulvo {
namespace {

// The newlines at both ends make the match cover a whole line, so an extra, missing or reordered
// feature fails.
std::string featuresLine(const std::vector<std::string>& features)
{
    return fmt::format("\nEnabled Features: {}\n", fmt::join(features, ", "));
}

TEST(Usage, VersionTextNamesTheLinkedLibraries)
{
    ProtocolList protocols;
    registerProtocols(protocols);
    const std::string text = versionText(protocols);
    EXPECT_TRUE(text.starts_with("tulvex version 3.1.0\n"));
    EXPECT_NE(text.find(featuresLine(test::programFeatures())), std::string::npos) << text;
    // The version is asked of the libcurl loaded at run time, not taken from its header.
    const std::string libraries = std::string("\nLibraries: libcurl/") + curl_version_info(CURLVERSION_NOW)->version
        + " OpenSSL ";
    EXPECT_NE(text.find(libraries), std::string::npos);
    EXPECT_NE(text.find(std::string(" SQLite/") + sqlite3_libversion() + " Boost/1.74.0 "), std::string::npos);
    EXPECT_TRUE(text.ends_with("\n"));
    EXPECT_EQ(versionString(), "3.1.0");
}

// A protocol the program does not know yet, registered after its own: the
// version text lists its feature after the known ones.
TEST(Usage, VersionTextListsEveryRegisteredFeature)
{
    ProtocolList protocols;
    registerProtocols(protocols);
    ProtocolKind data;
    data.features = {"DataURI"};
    protocols.add(std::move(data));
    std::vector<std::string> features = test::programFeatures();
    // Appended last because the search depends on order.
    features.push_back("DataURI");
    EXPECT_NE(versionText(protocols).find(featuresLine(features)), std::string::npos) << versionText(protocols);
}

TEST(Usage, VersionTextLoadsNoFfmpegLibrary)
{
    // Loading libavformat maps some 150 libraries: half a second for a line.
    ProtocolList protocols;
    registerProtocols(protocols);
    const std::string text = versionText(protocols);
    const std::string avformat = " libavformat/" + std::to_string(LIBAVFORMAT_VERSION_MAJOR) + ".";
    EXPECT_NE(text.find(avformat), std::string::npos) << text;
    for (const char* name : {"libavformat.so." AV_STRINGIFY(LIBAVFORMAT_VERSION_MAJOR), "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR)}) {
        // RTLD_NOLOAD yields a handle only for a library already in the process; without it the
        // probe would load the library itself.
        void* loaded = dlopen(name, RTLD_LAZY | RTLD_NOLOAD);
        EXPECT_EQ(loaded, nullptr) << name << " is loaded";
        // A successful probe takes a reference, which is given back here.
        if (loaded)
            dlclose(loaded);
    }
}

}  // namespace
}  // namespace tulvo
