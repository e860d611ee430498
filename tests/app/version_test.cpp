#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "app/version.h"
#include "core/usage.h"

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

}  // namespace
}  // namespace tulvo
