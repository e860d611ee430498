// The creation methods on a real engine: what each input makes, where it is
// queued, the refusals that queue nothing, the URL probe against real and
// unreachable servers, and the file name a URL and a header would give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/options.h"
#include "engine/task_creation.h"
#include "http/servers.h"
#include "live_methods.h"
#include "support/base64.h"
#include "support/bencode.h"

namespace tulvo::rpc::test {
namespace {

using tulvo::test::base64;
using tulvo::test::TestTask;

// Builds a Metalink document with one file element per name. Each URL ends in its name, so a
// download made from the document can be recognised by its first URI. The names go in unescaped,
// so they must hold no characters that are special in XML.
std::string metalink(const std::vector<std::string>& names)
{
    std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n";
    for (const auto& name : names)
        doc += "<file name=\"" + name + "\"><url>http://127.0.0.1:1/" + name + "</url></file>\n";
    return doc + "</metalink>\n";
}

// Gives the raw torrent bytes around an info dictionary for the name. They are binary, so callers
// pass them through base64 before putting them in JSON parameters. The duplicate check below needs
// two calls with one name to describe the same torrent.
std::string torrent(const std::string& name)
{
    return tulvo::test::torrentOf(tulvo::test::infoDict(name));
}

// The first URI of every task in the waiting queue, or its GID when it is a
// scripted task of the bench.
std::vector<std::string> queueOrder(Engine& engine)
{
    std::vector<std::string> order;
    for (const auto& task : engine.waitingTasks()) {
        auto uris = task->uris();
        // Only tasks that are not scripted have their URI read, and at(0) throws if such a task
        // has none. A scripted task shows as its decimal GID, so 3 gives "3".
        order.push_back(dynamic_cast<TestTask*>(task.get()) ? std::to_string(task->gid()) : uris.at(0));
    }
    return order;
}

TEST(CreationMethods, AddUriMakesOneDownloadOfItsMirrorsAndRefusesNothingToDo)
{
    LiveMethods m;
    // Three ways of giving nothing to fetch: no parameters, an empty list, and null in place of
    // the list. The last one has valid options, which do not change the answer.
    for (const char* params : {"[]", "[[]]", R"([null, {"pause": "true"}])"})
        EXPECT_EQ(m.failure("tulvo.addUri", params), "No URI to download") << params;

    // Both addresses sit in one inner array, which makes them mirrors of a single download rather
    // than two downloads. Pausing keeps the task in a known state for the checks that follow.
    Json gid = m.call("tulvo.addUri", R"([["http://127.0.0.1:1/f", "http://127.0.0.1:2/f"], {"pause": "true"}])");
    ASSERT_TRUE(gid.is_string());
    EXPECT_EQ(gid.get<std::string>().size(), 16u);
    ASSERT_EQ(m.engine().allTasks().size(), 1u);
    auto task = m.engine().findTaskByText(gid.get<std::string>());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->uris(), (std::vector<std::string>{"http://127.0.0.1:1/f", "http://127.0.0.1:2/f"}));
    EXPECT_EQ(task->state(), TaskState::Paused);

    // An empty message means that the call must fail with some text, but the wording is left open.
    // Any other message must match in full.
    struct Refusal {
        const char* params;
        const char* message;
    };
    const Refusal refusals[] = {
        {R"([["ftp://127.0.0.1/x"]])", "Unsupported URI: ftp://127.0.0.1/x"},
        {R"([["http://127.0.0.1:1/f"], {"bogus-option": "1"}])", "Unknown option --bogus-option"},
        {R"([["http://127.0.0.1:1/f"], {"split": "x"}])", ""},  // only the prefix is checked below
        {R"([["http://127.0.0.1:1/f"], ["split"]])", "options must be an object"},
        {R"(["http://127.0.0.1:1/f"])", "expected an array of strings"},
        {R"([["http://127.0.0.1:1/f"], {}, -1])", "position must not be negative"},
        {R"([["http://127.0.0.1:1/f"], {}, "x"])", "expected an integer"},
        {R"([["http://127.0.0.1:1/f"], {"gid": "xyz"}])", ""},
    };
    for (const auto& r : refusals) {
        std::string message = m.failure("tulvo.addUri", r.params);
        EXPECT_FALSE(message.empty()) << r.params;
        if (*r.message)
            EXPECT_EQ(message, r.message) << r.params;
    }
    // The one task is the paused download made at the top. It has to be the only one after all the
    // refusals, including those where the URI was good and only a later parameter was bad.
    EXPECT_EQ(m.engine().allTasks().size(), 1u) << "a refused call queued something";
}

TEST(CreationMethods, PositionsPlaceTheNewDownloadsTogether)
{
    // The position is a piece of JSON text with its own leading comma, pasted in after the options
    // object. That lets an empty string leave the parameter out altogether, which is a different
    // case from passing null.
    struct Case {
        const char* name;
        std::string position;
        std::vector<std::string> order;
    };
    const std::string a = "http://127.0.0.1:1/a";
    // Positions count from zero, so "2" leaves two downloads ahead of the new one, and it may be a
    // decimal string. A position of 10 in a queue of three means the end, as do null and no
    // position.
    const Case cases[] = {
        {"front", ", 0", {a, "1", "2", "3"}},
        {"middle", ", \"2\"", {"1", "2", a, "3"}},
        {"beyond the end", ", 10", {"1", "2", "3", a}},
        {"absent", "", {"1", "2", "3", a}},
        {"null", ", null", {"1", "2", "3", a}},
    };
    for (const auto& c : cases) {
        // Each case needs its own engine, because the call leaves its download in the queue. With
        // a single slot, task 9 is started first and holds it, so tasks 1 to 3 stay in the waiting
        // queue in the order they were added.
        LiveMethods m(OptionPairs{{"max-concurrent-downloads", "1"}});
        m.bench.add(9);
        m.bench.drain();
        for (Gid g = 1; g <= 3; ++g)
            m.bench.add(g);
        m.call("tulvo.addUri", "[[\"" + a + "\"], {}" + c.position + "]");
        EXPECT_EQ(queueOrder(m.engine()), c.order) << c.name;
    }

    // Several downloads of one call keep their order from the position on.
    LiveMethods m(OptionPairs{{"max-concurrent-downloads", "1"}});
    m.bench.add(9);
    m.bench.drain();
    for (Gid g = 1; g <= 3; ++g)
        m.bench.add(g);
    // A local path to a Metalink file is accepted where a URI is expected, and the call turns it
    // into one download per file element. With position 1 the new ones take places 1, 2 and 3, and
    // the old tasks 2 and 3 move to places 4 and 5.
    const std::string doc = m.downloads.file("three.meta4");
    tulvo::test::writeFile(doc, metalink({"x", "y", "z"}));
    Json gid = m.call("tulvo.addUri", "[[\"" + doc + "\"], {}, 1]");
    EXPECT_EQ(queueOrder(m.engine()),
              (std::vector<std::string>{"1", "http://127.0.0.1:1/x", "http://127.0.0.1:1/y", "http://127.0.0.1:1/z",
                                        "2", "3"}));
    // The answer is the first one's GID only.
    ASSERT_TRUE(gid.is_string());
    EXPECT_EQ(m.engine().findTaskByText(gid.get<std::string>())->uris().at(0), "http://127.0.0.1:1/x");
}

TEST(CreationMethods, AddMetalinkAnswersEveryGidInDocumentOrder)
{
    LiveMethods m;
    const std::string doc = base64(metalink({"one", "two", "three"}));
    Json gids = m.call("tulvo.addMetalink", "[\"" + doc + "\", {\"pause\": \"true\"}]");
    ASSERT_TRUE(gids.is_array());
    ASSERT_EQ(gids.size(), 3u);
    const char* names[] = {"one", "two", "three"};
    // The GID at each index must belong to the file at the same index, so a client can match
    // answers to files without asking for their status.
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(m.engine().findTaskByText(gids[i].get<std::string>())->uris().at(0),
                  std::string("http://127.0.0.1:1/") + names[i]);

    // A second engine keeps the count of three on the first one valid for the last check. The
    // selection counts from one, so "2" picks the file named two. The answer is still an array
    // when it holds one GID, and pause may be a JSON boolean as well as a string.
    LiveMethods selected;
    Json one = selected.call("tulvo.addMetalink", "[\"" + doc + "\", {\"select-file\": \"2\", \"pause\": true}]");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(selected.engine().findTaskByText(one[0].get<std::string>())->uris().at(0), "http://127.0.0.1:1/two");

    EXPECT_EQ(m.failure("tulvo.addMetalink", R"(["not base64!"])"), "metalink must be base64");
    EXPECT_EQ(m.failure("tulvo.addMetalink", R"([])"), "metalink must be a string");
    // This text is valid base64, so it passes that check and fails later, as a document with no
    // files. Only the fact of the failure is required, not its wording.
    EXPECT_FALSE(m.failure("tulvo.addMetalink", "[\"" + base64("<metalink/>") + "\"]").empty());
    // The document itself is good here, so the position alone causes the refusal. The count below
    // shows that its three files were not queued.
    EXPECT_EQ(m.failure("tulvo.addMetalink", "[\"" + doc + "\", {}, -1]"), "position must not be negative");
    EXPECT_EQ(m.engine().allTasks().size(), 3u);
}

TEST(CreationMethods, AddTorrentDecodesLenientBase64)
{
    LiveMethods m;
    // An asterisk is outside the base64 alphabet and is refused, unlike the line breaks, spaces
    // and padding further down, which are skipped.
    EXPECT_EQ(m.failure("tulvo.addTorrent", R"(["ab*c"])"), "torrent must be base64");
    EXPECT_EQ(m.failure("tulvo.addTorrent", R"([5])"), "torrent must be a string");

    // Line breaks, spaces and padding inside the text are skipped.
    std::string encoded = base64(torrent("file.bin"));
    // The four characters inserted are a JSON escape, because a raw line break is not allowed
    // inside a JSON string. They fill offsets 8 to 11, so the later inserts at 20 and 30 land
    // beyond them and do not split the escape.
    encoded.insert(8, "\\r\\n");  // a JSON-escaped line break
    encoded.insert(20, " ");
    encoded.insert(30, "=");
    // The second parameter is a list of URIs, empty here, so options come third and the position
    // fourth. For a Metalink the options are second.
    Json gid = m.call("tulvo.addTorrent", "[\"" + encoded + "\", [], {\"pause\": \"true\"}]");
    ASSERT_TRUE(gid.is_string());
    auto task = m.engine().findTaskByText(gid.get<std::string>());
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state(), TaskState::Paused);
    // This copy is encoded without the extra characters. It is refused as a duplicate only if the
    // lenient text above decoded to the same torrent.
    EXPECT_FALSE(m.failure("tulvo.addTorrent", "[\"" + base64(torrent("file.bin")) + "\"]").empty())
        << "the same torrent twice";
    // A different name avoids the duplicate refusal, so the message can only come from the
    // position.
    EXPECT_EQ(m.failure("tulvo.addTorrent", "[\"" + base64(torrent("other.bin")) + "\", [], {}, -1]"),
              "position must not be negative");
    EXPECT_EQ(m.engine().allTasks().size(), 1u);
}

TEST(CreationMethods, ProgramOptionsNeverReachADownload)
{
    // Global-only options in a creation call are dropped like any other.
    LiveMethods m;
    // The option name is a known one, so the call succeeds and the value is dropped. An unknown
    // name would have refused the whole call.
    const std::string params = R"([["http://127.0.0.1:1/f"], {"on-download-complete": "/bin/sh", "pause": "true"}])";
    Json gid = m.call("tulvo.addUri", params);
    ASSERT_TRUE(gid.is_string()) << serializeJson(gid);
    auto task = m.engine().findTaskByText(gid.get<std::string>());
    ASSERT_TRUE(task);
    // The value must be missing in three places: in what the task itself holds, in what a lookup
    // through the task returns, and in the engine's own options, which the call must not change.
    EXPECT_FALSE(task->options()->hasLocal("on-download-complete"));
    EXPECT_EQ(task->options()->get("on-download-complete"), "");
    EXPECT_EQ(m.engine().options()->get("on-download-complete"), "");
}

TEST(CreationMethods, ProbeAnswersWhatTheServerSaid)
{
    tulvo::test::TempDir root;
    tulvo::test::writeFile(root.file("data.bin"), tulvo::test::patternBytes(1000));
    tulvo::test::TempDir scratch;
    // Declared after both directories, so it is destroyed before them and the server never
    // outlives the files it uses.
    tulvo::test::Nginx nginx(scratch, root.path());
    LiveMethods m;

    // The asynchronous call hands back the whole reply, with either a result or an error member,
    // so the test checks which one came before reading it.
    Json found = m.callAsync("tulvo.probe", "[\"" + nginx.httpUrl("/data.bin") + "\"]");
    ASSERT_TRUE(found.contains("result")) << serializeJson(found);
    const Json& r = found["result"];
    // Status 206 is the answer to a request for a range, so the server supports resuming. The
    // length must then be that of the whole file, 1000 bytes, not of the part sent. Numbers and
    // flags are both written as strings.
    EXPECT_EQ(r["status"], "206");
    EXPECT_EQ(r["finalUrl"], nginx.httpUrl("/data.bin"));
    EXPECT_EQ(r["resumable"], "true");
    EXPECT_EQ(r["totalLength"], "1000");
    EXPECT_FALSE(r.contains("error"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : r.items())
        keys.push_back(key);
    // The expected list is not alphabetical, so this also fixes the order in which the members are
    // written.
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "finalUrl", "contentType", "resumable", "totalLength"}));

    // A port nobody listens on: still an answer, with the error and no length.
    tulvo::test::Listener closed;
    const int port = closed.port();
    closed.close();
    Json unreachable = m.callAsync("tulvo.probe", "[\"http://127.0.0.1:" + std::to_string(port) + "/x\"]");
    ASSERT_TRUE(unreachable.contains("result")) << serializeJson(unreachable);
    EXPECT_TRUE(unreachable["result"].contains("error"));
    EXPECT_FALSE(unreachable["result"].contains("totalLength"));
    EXPECT_EQ(unreachable["result"]["resumable"], "false");

    for (const char* bad : {R"(["ftp://127.0.0.1/x"])", R"(["not a uri"])", R"(["thunder://!!"])"})
        EXPECT_EQ(m.callAsync("tulvo.probe", bad)["error"]["message"], "tulvo.probe takes an HTTP or HTTPS URI")
            << bad;
    // Faults in the parameters come back as the error member of the reply, while an unreachable
    // server above still gave a result.
    EXPECT_EQ(m.callAsync("tulvo.probe", R"([])")["error"]["message"], "uri must be a string");
    EXPECT_EQ(m.callAsync("tulvo.probe", R"(["http://127.0.0.1:1/", {"nope": "1"}])")["error"]["message"],
              "Unknown option --nope");
}

// Writes the text as a JSON array of byte values, the form in which the header is passed: "ab"
// gives [97,98]. The unsigned char matters, since a signed one would print bytes above 127 as
// negative numbers, which the method refuses.
std::string bytesOf(const std::string& text)
{
    std::string array = "[";
    for (unsigned char c : text)
        array += (array.size() > 1 ? "," : "") + std::to_string(c);
    return array + "]";
}

TEST(CreationMethods, ResolveFilenamePrefersTheHeaderAndStaysSafe)
{
    LiveMethods m;
    struct Case {
        const char* name;
        std::string params;
        std::string answer;  // '!' starts a failure
    };
    // The header's name wins over the URL's, but only its last path part is kept, and a name of
    // only dots falls back to the URL. In the backslash case the header holds doubled backslashes,
    // each pair an escaped one inside a quoted string, so the name read is ..\..\evil.exe and
    // evil.exe remains. In the extended form %C3%AF decodes to the two bytes of one UTF-8 letter.
    const Case cases[] = {
        {"last path segment", R"(["http://h/dir/report.pdf?x=1"])", "report.pdf"},
        {"path ending in a slash", R"(["http://h/dir/"])", "index.html"},
        {"attachment header", R"(["http://h/a.bin", )" + bytesOf("attachment; filename=\"real name.txt\"") + "]",
         "real name.txt"},
        {"header climbing out", R"(["http://h/a.bin", )" + bytesOf("attachment; filename=\"../x\"") + "]", "x"},
        {"header of only dots", R"(["http://h/a.bin", )" + bytesOf("attachment; filename=\"..\"") + "]", "a.bin"},
        {"header with a backslash path", R"(["http://h/", )" + bytesOf("attachment; filename=\"..\\\\..\\\\evil.exe\"") + "]",
         "evil.exe"},
        {"extended UTF-8 name", R"(["http://h/a", )" + bytesOf("attachment; filename*=UTF-8''na%C3%AFve.txt") + "]",
         "na\xc3\xafve.txt"},
        {"header without a name", R"(["http://h/a.bin", )" + bytesOf("inline") + "]", "a.bin"},
        {"string header ignored", R"(["http://h/a.bin", "attachment; filename=b.bin"])", "a.bin"},
        {"empty array", R"(["http://h/a.bin", []])", "a.bin"},
        {"byte 256", R"(["http://h/a.bin", [97, 256]])", "!Content-Disposition must be an array of bytes"},
        {"byte -1", R"(["http://h/a.bin", [-1]])", "!Content-Disposition must be an array of bytes"},
        {"a string element", R"(["http://h/a.bin", ["a"]])", "!Content-Disposition must be an array of bytes"},
        {"no url", R"([])", "!url must be a string"},
    };
    for (const auto& c : cases) {
        // The mark only chooses the kind of check and is cut off before the texts are compared.
        if (c.answer[0] == '!')
            EXPECT_EQ(m.failure("tulvo.resolveFilename", c.params), c.answer.substr(1)) << c.name;
        else
            EXPECT_EQ(m.call("tulvo.resolveFilename", c.params), c.answer) << c.name;
    }
}

}  // namespace
}  // namespace tulvo::rpc::test
