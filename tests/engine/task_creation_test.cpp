/*
 * Drives createTasks with lists of URIs and options and compares what comes back: the refusal's
 * code and text, or the URIs of the tasks made. The protocol kinds registered here build TestTasks
 * that only hand back the URIs they were given, so the result text shows which maker ran and with
 * what. The fixture registers a mirror kind and a link-unwrapping kind before each test, and
 * single tests add kinds of their own to the same engine before they ask for an outcome. The last
 * two tests look at the option set and the GID assignment directly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>

#include "core/error.h"
#include "core/options.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/protocol_kind.h"
#include "engine/task_creation.h"
#include "engine/test_task.h"

namespace tulvo {
namespace {

// A stand-in download of the given URIs, for the kinds a test registers.
TaskPtr madeTask(Engine& engine, Gid gid, const std::shared_ptr<Options>& options, std::vector<std::string> uris)
{
    // Only the URIs are scripted; the other fields keep the defaults of Script. TestTask::uris()
    // returns this list, which is where outcome() reads back what a maker received.
    test::TestTask::Script script;
    script.uris = std::move(uris);
    return std::make_shared<test::TestTask>(engine, gid, options, std::move(script));
}

// A kind that makes one download of its mirrors.
ProtocolKind mirrorKind(std::vector<std::string> schemes)
{
    ProtocolKind kind;
    kind.mirrorSchemes = std::move(schemes);
    // The GID is settled before the task exists, because the constructor takes it. A "gid" option
    // that is used for this also leaves the option set, as the Gids test checks.
    kind.fromMirrors = [](Engine& e, std::vector<std::string> mirrors, const std::shared_ptr<Options>& o) {
        return madeTask(e, assignGid(e, *o), o, std::move(mirrors));
    };
    return kind;
}

// Links that wrap another URI, as the program registers "thunder://" ones.
ProtocolKind thunderKind()
{
    ProtocolKind kind;
    kind.linkName = "Thunder";
    kind.wrapsLink = isThunderLink;
    kind.unwrapLink = decodeThunderLink;
    return kind;
}

// A document kind as the protocols fill one, made of its content prefix.
DocumentKind documentKind(std::string name, ErrorCode refusal, std::string prefix, std::string made)
{
    DocumentKind kind;
    kind.name = std::move(name);
    kind.refusal = refusal;
    // The prefix is captured by value because the predicate is stored in the kind and called long
    // after this function has returned. Content shorter than the prefix, such as an empty file,
    // does not match.
    kind.matches = [prefix](std::string_view bytes) { return bytes.starts_with(prefix); };
    // The content is ignored and the fixed text becomes the task's only URI, so a test reads from
    // the outcome which document kind was chosen.
    kind.create = [made](Engine& e, std::string_view, const std::vector<std::string>&,
                         const std::shared_ptr<Options>& o) {
        return std::vector<TaskPtr>{madeTask(e, assignGid(e, *o), o, {made})};
    };
    return kind;
}

// googletest builds a new fixture for each test, so kinds that one test adds to the engine are
// gone in the next.
class TaskCreation : public ::testing::Test {
protected:
    void SetUp() override
    {
        // These two come first in the registration order, ahead of whatever a test adds. Only
        // http, https and sftp are mirrors here, which is why the tables can use ftp, magnet and
        // ed2k as URIs that nobody takes.
        engine.protocols().add(mirrorKind({"http", "https", "sftp"}));
        engine.protocols().add(thunderKind());
    }

    // Must stay declared before the engine: members are initialised in declaration order, and the
    // engine is constructed from this pointer.
    std::shared_ptr<Options> global = std::make_shared<Options>();
    Engine engine{global};

    std::shared_ptr<Options> opts(const OptionPairs& pairs = {}) { return makeTaskOptions(engine, pairs); }

    // The refusal's code and text, or None and the created tasks' URIs.
    std::pair<ErrorCode, std::string> outcome(std::vector<std::string> uris, const OptionPairs& pairs = {})
    {
        try {
            // The option set is built inside the try block too, so an unknown option name is
            // reported in the same form as a URI that no kind takes.
            auto tasks = createTasks(engine, uris, opts(pairs));
            std::string text;
            for (const auto& task : tasks)
                for (const auto& uri : task->uris())
                    text += (text.empty() ? "" : " ") + uri;
            return {ErrorCode::None, text};
        } catch (const Error& e) {
            // Only Error counts as a refusal. An exception of another type leaves this function
            // and fails the test.
            return {e.code, e.what()};
        }
    }

    // A request's URIs and options, and its refusal or created URIs.
    struct Case {
        const char* name;
        std::vector<std::string> uris;
        OptionPairs pairs;
        ErrorCode code;
        std::string text;
    };
    // N is deduced from the array, so a table can gain or lose rows without a count to keep in
    // step.
    template <size_t N>
    void check(const Case (&cases)[N])
    {
        for (const Case& c : cases) {
            const auto [code, text] = outcome(c.uris, c.pairs);
            // The text is printed with a wrong code, so an unexpected refusal shows its message.
            // EXPECT does not stop the loop, and the remaining rows still run.
            EXPECT_EQ(code, c.code) << c.name << ": " << text;
            EXPECT_EQ(text, c.text) << c.name;
        }
    }
};

TEST_F(TaskCreation, DispatchAndRefusals)
{
    // The output path is judged from dir and out together: /dev and /proc/self/x.bin are refused,
    // yet /dev/shm/x.bin passes although it lies below /dev. A GID needs 16 digits and must not be
    // zero, so both the 15-digit one and the 16 zeros are invalid.
    const Case cases[] = {
        {"empty list", {}, {{"dir", "/x"}}, ErrorCode::BadInput, "No URI to download"},
        {"mirrors of one download", {"http://a/f", "HTTPS://b/f", "sftp://c/f"}, {}, ErrorCode::None,
         "http://a/f HTTPS://b/f sftp://c/f"},
        {"ftp refused, redacted", {"ftp://user:pw@h/x.bin?q=1"}, {}, ErrorCode::BadInput, "Unsupported URI: ftp://h/x.bin"},
        {"garbage refused", {"not a uri at all"}, {}, ErrorCode::BadInput, "Unsupported URI: not a uri at all"},
        {"a directory is no input", {"/tmp"}, {}, ErrorCode::BadInput, "Unsupported URI: /tmp"},
        {"missing file: URI", {"file:///nonexistent/t.torrent"}, {}, ErrorCode::BadInput, "Unsupported URI: file:///nonexistent/t.torrent"},
        {"thunder to http", {"thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vZmlsZS56aXBaWg=="}, {}, ErrorCode::None,
         "http://example.com/file.zip"},
        {"thunder to ftp", {"thunder://QUFmdHA6Ly9oL3haWg=="}, {}, ErrorCode::BadInput, "Unsupported URI: ftp://h/x"},
        {"bad thunder", {"thunder://!!!"}, {}, ErrorCode::BadInput, "Invalid Thunder link: thunder://!!!"},
        {"thunder among mirrors", {"http://a/f", "thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vZmlsZS56aXBaWg=="}, {}, ErrorCode::None,
         "http://a/f http://example.com/file.zip"},
        // What a link wraps is read as given: a wrapped wrapper is no download.
        {"thunder in thunder", {"thunder://QUF0aHVuZGVyOi8vUVVGb2RIUndPaTh2WlhoaGJYQnNaUzVqYjIwdlptbHNaUzU2YVhCYVdnPT1aWg=="},
         {}, ErrorCode::BadInput, "Unsupported URI: thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vZmlsZS56aXBaWg=="},
        // A link no registered protocol takes is a URI like any other.
        {"thunder to a link nobody takes",
         {"thunder://QUFlZDJrOi8vfGZpbGV8YS5iaW58MTB8MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWZ8L1pa"}, {}, ErrorCode::BadInput,
         "Unsupported URI: ed2k://|file|a.bin|10|0123456789abcdef0123456789abcdef|/"},
        {"a link nobody takes after http", {"http://a/f", "MAGNET:?xt=urn:btih:00"}, {}, ErrorCode::BadInput,
         "Unsupported URI: MAGNET:?xt=urn:btih:00"},
        {"a playlist is a file without the media kind", {"https://h/live/index.m3u8"}, {}, ErrorCode::None,
         "https://h/live/index.m3u8"},
        {"unknown option refuses the entry", {"http://a/f"}, {{"no-such-option", "1"}}, ErrorCode::BadInput,
         "Unknown option --no-such-option"},
        {"standard output as out", {"http://a/f"}, {{"out", "-"}}, ErrorCode::BadInput,
         "-: writing to standard output or a device is not offered"},
        {"a device as out", {"http://a/f"}, {{"dir", "/tmp"}, {"out", "/dev/null"}}, ErrorCode::BadInput,
         "/dev/null is a device; a download is written only to a regular file"},
        {"the device folder as dir", {"http://a/f"}, {{"dir", "/dev"}}, ErrorCode::BadInput,
         "/dev is the system's device folder; a download is written only to a regular file"},
        {"a file among the processes", {"http://a/f"}, {{"dir", "/proc/self"}, {"out", "x.bin"}}, ErrorCode::BadInput,
         "/proc/self/x.bin lies in the system's process folder /proc; a download is written only to a regular "
         "file"},
        {"a file in memory is a file", {"http://a/f"}, {{"dir", "/dev/shm"}, {"out", "x.bin"}}, ErrorCode::None, "http://a/f"},
        {"bad gid", {"http://a/f"}, {{"gid", "0000000000000000"}}, ErrorCode::BadInput, "Invalid GID 0000000000000000"},
        {"short gid", {"http://a/f"}, {{"gid", "123456789abcdef"}}, ErrorCode::BadInput, "Invalid GID 123456789abcdef"},
    };
    check(cases);
}

TEST_F(TaskCreation, LinkAndFileKindsReachTheirMakers)
{
    // The makers below all return a task with the URI "made", so this record is what tells which
    // of them ran and what input it got.
    std::vector<std::string> seen;
    auto marker = [&](std::string kind) {
        // The kind name is copied because it is a parameter of marker and ends with that call. The
        // record is captured by reference, so that the test sees what is added.
        return [&, kind](Engine& e, const std::string& what, const std::shared_ptr<Options>& o) -> TaskPtr {
            seen.push_back(kind + " " + what);
            return madeTask(e, assignGid(e, *o), o, {"made"});
        };
    };
    for (const char* prefix : {"magnet:", "ed2k://"}) {
        ProtocolKind link;
        // Copying the bare pointer is enough: it points to a string literal, which lives as long
        // as the program.
        link.takesLink = [prefix](std::string_view text) { return istartsWith(text, prefix); };
        link.fromLink = marker(std::string(prefix).substr(0, std::string_view(prefix).find(':')));
        engine.protocols().add(std::move(link));
    }
    // A local file is read and its content decides its kind.
    ProtocolKind documents;
    documents.documents.push_back(documentKind("a torrent file", ErrorCode::BadTorrent, "d4:info", "made"));
    // Replaces the maker from documentKind but keeps its prefix check. This one records the bytes,
    // which shows that the whole content of the file reaches the maker and not just its path.
    documents.documents.back().create = [&](Engine& e, std::string_view bytes, const std::vector<std::string>&,
                                             const std::shared_ptr<Options>& o) {
        seen.push_back("torrent " + std::string(bytes));
        return std::vector<TaskPtr>{madeTask(e, assignGid(e, *o), o, {"made"})};
    };
    engine.protocols().add(std::move(documents));
    const std::string local = ::testing::TempDir() + "tulvex-creation-input.torrent";
    const std::string torrent = "d4:infod4:name1:xee";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a case reads it.
    std::ofstream(local) << torrent;

    // A link or local file decides the request wherever it stands: the ed2k link sits between two
    // mirrors and still wins. The last two rows name the same file, once as a path and once as a
    // file URI.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"http://a/f", "magnet:?xt=urn:btih:00"}, "magnet magnet:?xt=urn:btih:00"},
        {{"http://a/f", "ed2k://|file|a|1|00|/", "http://b/f"}, "ed2k ed2k://|file|a|1|00|/"},
        {{"http://a/f", local}, "torrent " + torrent},
        {{"file://" + local}, "torrent " + torrent},
    };
    for (const auto& [uris, expected] : cases) {
        // Without this, records of earlier cases would stay. The comparison below expects exactly
        // one entry, so it also proves that a single maker ran, and ran once.
        seen.clear();
        const auto [code, text] = outcome(uris);
        EXPECT_EQ(code, ErrorCode::None) << text;
        EXPECT_EQ(text, "made") << expected;  // the HTTP mirrors before were dropped
        EXPECT_EQ(seen, std::vector<std::string>{expected});
    }
    std::remove(local.c_str());
}

TEST_F(TaskCreation, LocalFileIsATorrentOrAMetalinkDocumentOrRefused)
{
    // Two kinds, as two protocols register them; the later one answers for
    // a file neither's name or content claims.
    ProtocolKind first, second;
    first.documents.push_back(documentKind("a torrent file", ErrorCode::BadTorrent, "d4:info", "torrent"));
    // The suffix claims a file whose content does not match. It is compared without regard to
    // letter case, as "upper.TORRENT" shows.
    first.documents.back().fileSuffix = ".torrent";
    second.documents.push_back(documentKind("a Metalink document", ErrorCode::BadMetalink, "<metalink", "metalink"));
    engine.protocols().add(std::move(first));
    engine.protocols().add(std::move(second));
    const std::string dir = ::testing::TempDir() + "tulvex-creation-files/";
    std::filesystem::create_directories(dir);
    // The expected text is a std::string because the messages contain the directory, known only at
    // run time. They list the kinds' names in registration order, whichever code is given.
    const struct {
        const char* name;
        const char* content;
        ErrorCode code;
        std::string text;
    } cases[] = {
        {"a.torrent", "d4:infod4:name1:xee", ErrorCode::None, "torrent"},
        {"a.bin", "<metalink/>", ErrorCode::None, "metalink"},
        // Neither: the name decides which refusal a user sees.
        {"empty.torrent", "", ErrorCode::BadTorrent, dir + "empty.torrent is neither a torrent file nor a Metalink document"},
        {"upper.TORRENT", "garbage", ErrorCode::BadTorrent, dir + "upper.TORRENT is neither a torrent file nor a Metalink document"},
        {"no-info.torrent", "d8:announce3:urle", ErrorCode::BadTorrent,
         dir + "no-info.torrent is neither a torrent file nor a Metalink document"},
        {"garbage.meta4", "garbage", ErrorCode::BadMetalink, dir + "garbage.meta4 is neither a torrent file nor a Metalink document"},
    };
    for (const auto& c : cases) {
        std::ofstream(dir + c.name) << c.content;
        const auto [code, text] = outcome({dir + c.name});
        EXPECT_EQ(code, c.code) << c.name << ": " << text;
        EXPECT_EQ(text, c.text) << c.name;
    }
    // A path named as a torrent that cannot be read says so, as the
    // torrent-file option does; a name that says nothing is no input.
    const std::string missing = dir + "missing.TORRENT";
    const std::vector<std::string> requests[] = {{missing}, {"file://" + missing}, {"http://a/f", missing}};
    for (const auto& uris : requests) {
        const auto [code, text] = outcome(uris);
        EXPECT_EQ(code, ErrorCode::CannotRead) << uris.back();
        EXPECT_EQ(text, "Cannot read " + missing + ": no such file or directory") << uris.back();
    }
    EXPECT_EQ(outcome({dir + "missing.bin"}), std::make_pair(ErrorCode::BadInput, "Unsupported URI: " + dir + "missing.bin"));
    std::filesystem::remove_all(dir);
}

TEST_F(TaskCreation, AKindThatClaimsMirrorsIsAskedFirst)
{
    // Registered after the kind without a claim, and still asked first.
    ProtocolKind claiming;
    // The options take part in the claim: with media set to "file" even a URI ending in .m3u8 goes
    // to the mirror kind.
    claiming.claimsMirrors = [](std::string_view uri, const Options& options) {
        return options.get("media") != "file" && uri.ends_with(".m3u8");
    };
    claiming.fromMirrors = [](Engine& e, std::vector<std::string> mirrors, const std::shared_ptr<Options>& o) {
        // The extra first entry marks the maker. Without it, both kinds would produce the same
        // text for the same mirrors.
        mirrors.insert(mirrors.begin(), "claimed");
        return madeTask(e, assignGid(e, *o), o, std::move(mirrors));
    };
    engine.protocols().add(std::move(claiming));
    // In the second row only the first mirror ends in .m3u8, and the other one goes along with it
    // to the claiming kind.
    const Case cases[] = {
        {"claimed", {"https://h/a.m3u8"}, {}, ErrorCode::None, "claimed https://h/a.m3u8"},
        {"claimed by the first mirror", {"https://h/a.m3u8", "https://g/a.bin"}, {}, ErrorCode::None,
         "claimed https://h/a.m3u8 https://g/a.bin"},
        {"the claim says no", {"https://h/a.m3u8"}, {{"media", "file"}}, ErrorCode::None, "https://h/a.m3u8"},
        {"another file", {"https://h/a.bin"}, {}, ErrorCode::None, "https://h/a.bin"},
    };
    check(cases);
}

TEST_F(TaskCreation, OptionSets)
{
    // A repeated header adds a line instead of replacing the earlier one, and the lines keep the
    // order of the pairs.
    auto set = opts({{"max-concurrent-downloads", "9"}, {"header", "A: 1"}, {"header", "B: 2"}, {"split", "3"}});
    EXPECT_FALSE(set->hasLocal("max-concurrent-downloads"));  // global-only: dropped
    EXPECT_EQ(set->get("header"), "A: 1\nB: 2");
    EXPECT_EQ(set->getInt("split"), 3);
    // Set only after the task's options were made, so the value below can come only from a lookup
    // in the global set, not from a copy.
    global->set("max-tries", "9");
    EXPECT_EQ(set->getInt("max-tries"), 9);  // later global changes reach the download
}

TEST_F(TaskCreation, Gids)
{
    // Stands for the GIDs in use. This form of assignGid asks a predicate, so the test decides
    // what is taken without creating tasks.
    std::set<Gid> known{0x1234};
    auto isKnown = [&](Gid gid) { return known.count(gid) > 0; };
    Options upper(global);
    upper.set("gid", "00000000000ABCDE");
    EXPECT_EQ(formatGid(assignGid(upper, isKnown)), "00000000000abcde");
    EXPECT_FALSE(upper.hasLocal("gid"));  // taken out of the set once used

    Options taken(global);
    taken.set("gid", "0000000000001234");
    try {
        assignGid(taken, isKnown);
        // Reached only if no exception came; FAIL records the failure and returns from the test.
        FAIL() << "a GID in use was accepted";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::BadInput);
        EXPECT_STREQ(e.what(), "GID 0000000000001234 is already in use");
    }

    // With no "gid" option the value is not predictable, so only the rules are checked: it is not
    // zero and not one already known.
    Options fresh(global);
    const Gid gid = assignGid(fresh, isKnown);
    EXPECT_NE(gid, 0u);
    EXPECT_FALSE(known.count(gid));
}

}  // namespace
}  // namespace tulvo
