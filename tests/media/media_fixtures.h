// The media fixtures that tests/media/fixtures/make_fixtures.sh writes with
// ffmpeg and Python, made once per test process in a private directory, and
// the mapping between the URLs the parsers list and the files on disk.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "core/text.h"
#include "engine/test_files.h"

namespace tulvo::test {

// The fixtures are parsed as if served from here.
inline const std::string kMediaBase = "http://127.0.0.1:8080/media/";

// One private directory per test process; each set is made on first use.
inline const std::string& mediaFixtureDir()
{
    static const TempDir dir;
    return dir.path();
}

inline void makeFixtures(const std::string& set)
{
    static std::set<std::string> made;
    if (!made.insert(set).second)
        return;
    const std::string log = mediaFixtureDir() + "/make-" + set + ".log";
    const std::string command = std::string(TULVEX_TEST_DIR) + "/media/fixtures/make_fixtures.sh " +
                                mediaFixtureDir() + " " + set + " >" + log + " 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << readBytes(log);
}

inline std::string fixturePath(const std::string& name)
{
    return mediaFixtureDir() + "/" + name;
}

inline std::string fixtureUrl(const std::string& name)
{
    return kMediaBase + name;
}

// The fixture file a listed URL names; fails the test for any other URL.
inline std::string localPathOf(const std::string& url)
{
    EXPECT_EQ(url.substr(0, kMediaBase.size()), kMediaBase) << url;
    return fixturePath(url.substr(kMediaBase.size()));
}

// Files of a fixture folder with the extension, as fixture names ("ts/seg000.ts").
inline std::set<std::string> fixtureFiles(const std::string& folder, const std::string& extension)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(fixturePath(folder)))
        if (entry.path().extension() == extension)
            names.insert(folder + "/" + entry.path().filename().string());
    return names;
}

// ffprobe's duration of a fixture, in microseconds.
inline int64_t probedDuration(const std::string& name)
{
    const auto seconds = parseDouble(trim(readBytes(fixturePath(name) + ".duration")));
    EXPECT_TRUE(seconds) << name;
    return seconds ? static_cast<int64_t>(*seconds * 1e6 + 0.5) : -1;
}

}  // namespace tulvo::test
