// The option, session and program methods and the registrar's order, on a
// real engine with scripted downloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/gid.h"
#include "core/options.h"
#include "engine/protocol_kind.h"
#include "engine/test_files.h"
#include "method_bench.h"
#include "support/program_tables.h"

namespace tulvo::rpc::test {
namespace {

// Compares whole recorded strings, so a search for "stop" does not match "stop force", and
// "optionChanged split" must be recorded in exactly that form.
bool hasCall(const TestTask& task, const std::string& call)
{
    return std::find(task.calls.begin(), task.calls.end(), call) != task.calls.end();
}

// An options object, members in the given order.
Json options(const OptionPairs& pairs)
{
    // Starting from an explicit object makes an empty pair list give {} instead of null. A name
    // given twice ends as one member holding the later value.
    Json object = Json::object();
    for (const auto& [name, value] : pairs)
        object[name] = value;
    return object;
}

// Gives the keys in the object's own iteration order, with no sorting here, so a caller can check
// both that an answer is sorted and that it follows a given order.
std::vector<std::string> names(const Json& object)
{
    std::vector<std::string> out;
    for (auto it = object.begin(); it != object.end(); ++it)
        out.push_back(it.key());
    return out;
}

TEST(OptionMethods, SecretOptionsAreNeverShownAndNamesAreSorted)
{
    // With rpc-secret set, the calls below carry "token:s3cret" as their first parameter, ahead of
    // the method's own. The secrets are spread over both levels: http-user and rpc-secret are
    // global, while http-passwd and all-proxy-passwd belong to the download. Their absence from
    // the answers therefore shows filtering, not missing values.
    MethodBench bench(OptionPairs{{"dir", "/downloads"}, {"rpc-secret", "s3cret"}, {"http-user", "u"}});
    bench.add(1, {}, {{"split", "4"}, {"http-passwd", "pw"}, {"all-proxy-passwd", "pp"}});

    const Json own = bench.call("tulvo.getOption", {"token:s3cret", formatGid(1)});
    ASSERT_TRUE(own.is_object()) << own.dump();
    // The download's own "4" wins over the global "16" checked below, while dir, which the
    // download does not set, comes through from the global options.
    EXPECT_EQ(own["split"], "4");
    EXPECT_EQ(own["dir"], "/downloads");
    EXPECT_FALSE(own.contains("enable-rpc"));  // not a per-download option
    const Json global = bench.call("tulvo.getGlobalOption", {"token:s3cret"});
    EXPECT_EQ(global["enable-rpc"], "true");
    EXPECT_EQ(global["rpc-listen-port"], "6800");
    EXPECT_EQ(global["split"], "16");
    // Both answers must pass the same checks, since each method could leak a secret of its own
    // level or list its names in another order.
    for (const Json* answer : {&own, &global}) {
        const std::vector<std::string> keys = names(*answer);
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        // Some of these names are not set in this test; the ones set above are what give the check
        // its force.
        for (const char* secret : {"http-user", "http-passwd", "all-proxy-user", "all-proxy-passwd",
                                   "http-proxy-user", "http-proxy-passwd", "https-proxy-user",
                                   "https-proxy-passwd", "sftp-user", "sftp-passwd", "rpc-secret",
                                   "media-input", "media-request-contexts"})
            EXPECT_FALSE(answer->contains(secret)) << secret;
        // An option without a value has to be left out of the answer, not shown as an empty text.
        for (const auto& [name, value] : answer->items())
            EXPECT_NE(value, "") << name;
    }
}

// Follows one changed option through three outcomes: stored and announced to a running download,
// stored silently for a paused one, and refused with nothing changed.
TEST(OptionMethods, ChangeOptionSetsPerDownloadOptionsAndTellsOnlyLiveOnes)
{
    MethodBench bench;
    auto active = bench.add(1);
    // The download becomes active once the loop has run. Draining before the second one is added
    // and paused keeps their two states apart.
    bench.drain();
    auto paused = bench.add(2);
    bench.engine->pause(paused, false);
    bench.drain();
    ASSERT_EQ(active->state(), TaskState::Active);

    // One call mixes three kinds of option: max-download-limit, which a running download is told
    // about; split, which is stored without telling it; and enable-rpc, which is no per-download
    // option and is skipped while the answer stays "OK".
    EXPECT_EQ(bench.call("tulvo.changeOption",
                         Json::array({formatGid(1), options({{"max-download-limit", "10K"}, {"split", "2"}, {"enable-rpc", "false"}})})),
              "OK");
    // The stored value is the normalised number, not the text sent: 10K becomes 10 * 1024 = 10240.
    EXPECT_EQ(active->options()->get("max-download-limit"), "10240");
    EXPECT_EQ(active->options()->get("split"), "2");
    // Asks for a local value because the global options hold enable-rpc too, and a plain get could
    // find that one.
    EXPECT_FALSE(active->options()->hasLocal("enable-rpc"));
    EXPECT_TRUE(hasCall(*active, "optionChanged max-download-limit"));
    EXPECT_FALSE(hasCall(*active, "optionChanged split"));

    EXPECT_EQ(bench.call("tulvo.changeOption", Json::array({formatGid(2), options({{"max-download-limit", "1K"}})})), "OK");
    EXPECT_EQ(paused->options()->get("max-download-limit"), "1024");
    EXPECT_FALSE(hasCall(*paused, "optionChanged max-download-limit"));  // applies when it starts

    // An empty expected text means that just the "error: " prefix is compared, for a message whose
    // wording is not fixed here.
    struct Case {
        const char* name;
        Json options;
        std::string expected;
    };
    const Case failures[] = {
        {"unknown name", options({{"no-such-option", "1"}}), "error: Unknown option no-such-option"},
        {"invalid value", options({{"split", "x"}}), ""},
        {"not an object", Json::array({"split"}), "error: options must be an object"},
    };
    for (const auto& c : failures) {
        SCOPED_TRACE(c.name);
        const Json answer = bench.call("tulvo.changeOption", Json::array({formatGid(1), c.options}));
        // Stops here if the answer is no string, since get<std::string>() below would throw on
        // another type.
        ASSERT_TRUE(answer.is_string());
        if (c.expected.empty())
            EXPECT_TRUE(answer.get<std::string>().starts_with("error: ")) << answer;
        else
            EXPECT_EQ(answer, c.expected);
    }
    // The value from the successful call is still in place after the three refused ones.
    EXPECT_EQ(active->options()->get("split"), "2");
    // A program option is global only: skipped like any other, secret or not.
    EXPECT_EQ(bench.call("tulvo.changeOption",
                         Json::array({formatGid(1), options({{"on-download-complete", "/bin/true"}})})),
              "OK");
    // Neither level may take the value: the download has no local entry, and the global option
    // still reads as empty.
    EXPECT_FALSE(active->options()->hasLocal("on-download-complete"));
    EXPECT_EQ(bench.global->get("on-download-complete"), "");
}

// One options object as the whole parameter list.
Json globalChange(const OptionPairs& pairs)
{
    return Json::array({options(pairs)});
}

// The steps build on each other: the slot count, the running downloads and the global values left
// by one change are the starting point of the next, so their order matters.
TEST(OptionMethods, ChangeGlobalOption)
{
    // Three slots for four downloads leave exactly one waiting, which the later slot changes need.
    MethodBench bench(OptionPairs{{"max-concurrent-downloads", "3"}});
    for (Gid g = 1; g <= 4; ++g)
        bench.add(g);
    bench.drain();
    ASSERT_EQ(bench.engine->activeTasks().size(), 3u);

    // Fewer slots: the running ones go on.
    EXPECT_EQ(bench.call("tulvo.changeGlobalOption", globalChange({{"max-concurrent-downloads", "1"}})), "OK");
    // The engine gets a turn to react before the count is read; without it, a download stopped by
    // the lower limit could go unnoticed.
    bench.drain();
    EXPECT_EQ(bench.engine->activeTasks().size(), 3u);
    // More slots: the waiting one starts.
    EXPECT_EQ(bench.call("tulvo.changeGlobalOption", globalChange({{"max-concurrent-downloads", "4"}})), "OK");
    bench.drain();
    EXPECT_EQ(bench.engine->activeTasks().size(), 4u);

    // Start-up options are skipped without a word; old names are rewritten.
    EXPECT_EQ(bench.call("tulvo.changeGlobalOption",
                         globalChange({{"rpc-listen-port", "7000"}, {"auto-save-interval", "9"}})),
              "OK");
    // The pair is skipped, yet the call answers "OK" and still applies the next pair:
    // auto-save-interval is stored under its present name, state-save-interval.
    EXPECT_EQ(bench.global->get("rpc-listen-port"), "6800");
    EXPECT_EQ(bench.global->get("state-save-interval"), "9");

    // A live option reaches the running downloads without their own value.
    bench.tasks[2]->options()->set("max-download-limit", "5K");
    // Download 2 now has its own 5K, which hides the global value, so a global change to 20K makes
    // no difference to it and it must not be told.
    EXPECT_EQ(bench.call("tulvo.changeGlobalOption", globalChange({{"max-download-limit", "20K"}})), "OK");
    EXPECT_TRUE(hasCall(*bench.tasks[1], "optionChanged max-download-limit"));
    EXPECT_FALSE(hasCall(*bench.tasks[2], "optionChanged max-download-limit"));

    // A failing pair leaves the earlier ones set and the engine untold.
    bench.tasks[1]->calls.clear();
    // The pairs are applied in the order given, so split and max-download-limit are already stored
    // when the unknown third name fails. The calls were cleared first because the 20K change above
    // recorded the same text, which would break the check that nothing was told.
    EXPECT_EQ(bench.call("tulvo.changeGlobalOption",
                         globalChange({{"split", "2"}, {"max-download-limit", "30K"}, {"no-such-option", "1"}})),
              "error: Unknown option --no-such-option");
    EXPECT_EQ(bench.global->get("split"), "2");
    // 30K is stored as 30 * 1024 = 30720.
    EXPECT_EQ(bench.global->get("max-download-limit"), "30720");
    EXPECT_FALSE(hasCall(*bench.tasks[1], "optionChanged max-download-limit"));
    const Json invalid = bench.call("tulvo.changeGlobalOption", globalChange({{"split", "x"}}));
    EXPECT_TRUE(invalid.get<std::string>().starts_with("error: Invalid value for --split: 'x'")) << invalid;
    // The rejected "x" does not replace the "2" that the failed call before it had stored.
    EXPECT_EQ(bench.global->get("split"), "2");
}

// Runs the same kind of change without and with rpc-secret, each on its own bench, so a value
// stored by one cannot show up in the other.
TEST(OptionMethods, ProgramOptionsNeedTheSecret)
{
    {
        MethodBench bench;
        const Json answer = bench.call("tulvo.changeGlobalOption",
                                       globalChange({{"split", "3"}, {"on-download-complete", "/bin/true"}}));
        EXPECT_EQ(answer,
                  "error: --on-download-complete names a program to run; set rpc-secret to change it over RPC");
        // Unlike an unknown name, which leaves the earlier pairs applied, a program option is
        // refused before the first pair is set: split stands ahead of it in the list and still
        // keeps its 16.
        EXPECT_EQ(bench.global->get("split"), "16");  // refused as a whole
        EXPECT_EQ(bench.global->get("on-download-complete"), "");
    }
    {
        MethodBench bench(OptionPairs{{"rpc-secret", "s3cret"}});
        // Builds the parameters by hand because the token has to come before the options object,
        // and globalChange() yields a list with the options alone.
        EXPECT_EQ(bench.call("tulvo.changeGlobalOption",
                             Json::array({"token:s3cret", options({{"on-download-complete", "/bin/true"}})})),
                  "OK");
        EXPECT_EQ(bench.global->get("on-download-complete"), "/bin/true");
    }
}

// Checks the version answer against the shared table, and that the session identity has a fixed
// form and stays the same between calls.
TEST(ProgramMethods, VersionAndSessionIdentity)
{
    MethodBench bench;
    const Json& expected = tulvo::test::programTables()["version"];
    EXPECT_EQ(bench.call("tulvo.getVersion"), expected);
    // The order of the members is part of the answer, so the keys are compared as a sequence as
    // well.
    EXPECT_EQ(names(bench.call("tulvo.getVersion")), names(expected));
    const Json first = bench.call("tulvo.getSessionInfo");
    const std::string id = first["sessionId"];
    // The identity is 32 lowercase hex digits, the text of 16 bytes. Capitals fail the check below
    // as well.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(bench.call("tulvo.getSessionInfo"), first);
}

// Covers the three results of a save: no file configured, a file written, and a path that cannot
// be written. The directory outlives the three benches, so the last block can build on the file
// left by the second.
TEST(ProgramMethods, SaveSession)
{
    tulvo::test::TempDir dir;
    {
        MethodBench bench;
        EXPECT_EQ(bench.call("tulvo.saveSession"), "error: Filename is not given.");
    }
    {
        MethodBench bench(OptionPairs{{"save-session", dir / "session.txt"}});
        // The saved GID is padded to 16 hex digits, so 0x77 appears as 0000000000000077.
        bench.add(0x77);
        EXPECT_EQ(bench.call("tulvo.saveSession"), "OK");
        EXPECT_NE(tulvo::test::readBytes(dir / "session.txt").find("gid=0000000000000077"), std::string::npos);
    }
    {
        // session.txt was written as a plain file by the block above and cannot act as a
        // directory, so creating anything below it fails.
        MethodBench bench(OptionPairs{{"save-session", dir / "session.txt/below-a-file"}});
        EXPECT_EQ(bench.call("tulvo.saveSession"), "error: Failed to save the session.");
    }
}

TEST(ProgramMethods, ShutdownAnswersAndStopsTheDownloads)
{
    // A shutdown ends the bench's loop for good, so each method gets a fresh bench.
    for (const char* method : {"tulvo.shutdown", "tulvo.forceShutdown"}) {
        SCOPED_TRACE(method);
        MethodBench bench;
        auto task = bench.add(1);
        // The download has to be running before the shutdown, so that there is something to stop.
        bench.drain();
        EXPECT_EQ(bench.call(method), "OK");
        // The flag and the download's stop are checked before the next drain, so both must be in
        // place by the time the call has answered.
        EXPECT_TRUE(bench.engine->shuttingDown());
        // The two methods differ in what the download is told: a plain "stop" or a "stop force".
        EXPECT_TRUE(hasCall(*task, std::string(method) == "tulvo.shutdown" ? "stop" : "stop force"));
        // This turn lets the stopped download finish; after it the engine must have stopped its io
        // context by itself.
        bench.drain();
        EXPECT_TRUE(bench.engine->ioContext().stopped());
    }
}

TEST(SystemMethods, ListsInRegistrationOrder)
{
    MethodBench bench;
    // This one list fixes the order in which the methods are registered, so registering one
    // elsewhere changes the answer even if every method still works.
    const Json methods = bench.call("system.listMethods");
    ASSERT_TRUE(methods.is_array());
    // Synchronous methods in registration order, then the asynchronous
    // ones, then the dispatcher's own.
    EXPECT_EQ(methods.get<std::vector<std::string>>(), tulvo::test::programMethods());
    EXPECT_EQ(bench.call("system.listNotifications"), tulvo::test::programTables()["notifications"]);
}

// A protocol the tables do not know, registered after the others: its
// feature comes after the known ones, its list joins the version answer
// and its methods follow the other protocols' before the "system." ones.
TEST(SystemMethods, ARegisteredKindsFeatureAndMethodsAreAnswered)
{
    ProtocolKind data;
    // "HTTPS" is among the program's own features already, while "DataURI" is new. The expected
    // list below grows by "DataURI" alone, so a feature named by two protocols must appear once.
    data.features = {"DataURI", "HTTPS"};
    // One synchronous and one asynchronous method, because the two kinds land in different places
    // of the method list.
    data.remoteMethods = {
        {.name = "tulvo.getDataUriStatus", .call = [](Engine&, Json&) -> Json { return "idle"; }},
        {.name = "tulvo.decodeDataUri", .callAsync = [](Engine&, Json&, RemoteReply reply) { reply.result("x"); }},
    };
    data.versionLists = {{"dataFeatures", {"base64"}}};
    std::vector<ProtocolKind> more;
    more.push_back(std::move(data));
    MethodBench bench({}, std::move(more));

    const Json& program = tulvo::test::programTables()["version"];
    std::vector<std::string> features = tulvo::test::programFeatures();
    features.push_back("DataURI");
    const Json version = bench.call("tulvo.getVersion");
    EXPECT_EQ(version["enabledFeatures"].get<std::vector<std::string>>(), features);
    EXPECT_EQ(version["dataFeatures"], Json::array({"base64"}));
    std::vector<std::string> keys = names(program);
    // end() - 1 points at the last key, so the new one becomes the last but one: keys a, b, c turn
    // into a, b, dataFeatures, c.
    keys.insert(keys.end() - 1, "dataFeatures");  // before the program's own last list
    EXPECT_EQ(names(version), keys);

    std::vector<std::string> methods = tulvo::test::programMethods();
    // Inserts at the position of an existing name. If that name were missing, find() would give
    // end() and the new name would be appended.
    const auto insertBefore = [&methods](const std::string& next, const std::string& name) {
        methods.insert(std::find(methods.begin(), methods.end(), next), name);
    };
    // system.listMethods is where the synchronous "system." methods begin, and system.multicall is
    // where the asynchronous ones do. Each new method has to stand just ahead of its own group.
    insertBefore("system.listMethods", "tulvo.getDataUriStatus");
    insertBefore("system.multicall", "tulvo.decodeDataUri");
    EXPECT_EQ(bench.call("system.listMethods").get<std::vector<std::string>>(), methods);
    // Being listed is not enough: the call must also reach the handler given above.
    EXPECT_EQ(bench.call("tulvo.getDataUriStatus"), "idle");
}

}  // namespace
}  // namespace tulvo::rpc::test
