// Envelopes, batches, multicall and the token check, through the text entry
// that every transport uses: request bytes in, response bytes out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "rpc/dispatcher.h"

namespace tulvo::rpc {
namespace {

// Gives each test a dispatcher with a known set of small methods and records what comes back.
// Without `sliced` the dispatcher gets neither a loop nor a pool and finishes its work inside the
// call; with it, unfinished work lands in `deferred`, and the test plays the loop by running those
// entries by hand. Requests go in through send(), answers collect in `replies`, and `events` keeps
// the order of calls, parses and answers. Everything runs on the test's own thread, so the order
// is the same on every run.
struct Fixture {
    std::string secret;
    // With `sliced`, batches go on through here, one slice per entry, and
    // so does the answer to a large text once it is parsed.
    std::vector<std::function<void()>> deferred;
    // What happened, in order: "parse" when a text goes off the loop,
    // "reply" for each answer.
    std::vector<std::string> events;
    // Must stay declared before `dispatcher`: members are initialised in order of declaration, and
    // the dispatcher's initialiser reads this flag to choose between real callbacks and empty
    // ones.
    const bool sliced;
    // The secret is fetched through a callback, so a test may set `secret` after the fixture is
    // built and before its first request. The callbacks capture `this`, so the fixture has to stay
    // where it was built.
    Dispatcher dispatcher{[this] { return secret; },
                          sliced ? Dispatcher::Defer([this](std::function<void()> work) {
                              deferred.push_back(std::move(work));
                          })
                                 : Dispatcher::Defer(),
                          sliced ? Dispatcher::Offload([this](std::function<void()> job, std::function<void()> done) {
                              events.push_back("parse");
                              // The job runs right here and only its completion is queued. That
                              // keeps what matters of a pool, an answer which cannot come before
                              // the loop turns, without real threads.
                              job();
                              deferred.push_back(std::move(done));
                          })
                                 : Dispatcher::Offload()};
    // A test answers a "later" request by calling result() or error() on its entry here, whenever
    // it likes.
    std::vector<Dispatcher::Reply> pending;  // answers of "later" held back
    std::vector<std::string> replies;

    explicit Fixture(bool sliced = false) : sliced(sliced)
    {
        // With no time to spend, a slice ends after one call, so tests can count slices and
        // predict their order exactly. A test that wants longer slices sets its own time
        // afterwards.
        dispatcher.setSliceTime(std::chrono::steady_clock::duration::zero());
        dispatcher.add("echo", [](Json& params) { return params; });
        // Does the same as "echo" and differs only in the declared effect. "echo" is added without
        // one and is treated as changing something, which the tests of the GET form rely on.
        dispatcher.add("peek", [](Json& params) { return params; }, Dispatcher::Effect::ChangesNothing);
        // Leaves its first parameter in `events`, so a test can see whether and when a call ran,
        // not only what it answered. A missing or non-string parameter throws before anything is
        // recorded.
        dispatcher.add("mark", [this](Json& params) {
            events.push_back(params.at(0).get<std::string>());
            return Json(nullptr);
        });
        // Throws with a code other than 1 on purpose: the expected answers show that the caller
        // gets code 1 and the message whatever code was thrown.
        dispatcher.add("fail", [](Json&) -> Json { throwError(ErrorCode::BadInput, "boom"); });
        // Returns strings that are not valid UTF-8: a stray byte between two letters, and a lead
        // byte with nothing after it inside an object. The first literal is split because a hex
        // escape takes in every hex digit that follows, and "b" is one.
        dispatcher.add("bytes", [](Json&) { return Json::array({"a\xFF" "b", Json::object({{"k", "\xC3"}})}); });
        // 0, 1, ... up to the first parameter; the second, when there, is
        // given as a string with an invalid byte.
        dispatcher.addList("count", [](Json& params) -> Dispatcher::ListNext {
            // Both reads happen before the generator is returned, so a bad first parameter such as
            // "x" fails the call before any element is drawn.
            const int64_t n = params.at(0).get<int64_t>();
            const bool text = params.size() > 1;
            // The position lives on the heap because the generator's call operator is const and
            // the generator may be copied; all copies then go on from one count. With n = 3 the
            // calls give 0, 1, 2 and then nothing, which ends the list.
            auto next = std::make_shared<int64_t>(0);
            return [n, text, next]() -> std::optional<Json> {
                if (*next >= n)
                    return std::nullopt;
                const int64_t i = (*next)++;
                return text ? Json(std::to_string(i) + "\xFF") : Json(i);
            };
        });
        dispatcher.addAsync("later", [this](Json& params, Dispatcher::Reply reply) {
            // Throws while `reply` is still unused, so the failure has to be answered by the
            // dispatcher itself. No entry is added to `pending` in this case.
            if (!params.empty() && params[0] == "throw")
                throwError(ErrorCode::Generic, "refused early");
            pending.push_back(std::move(reply));
        });
        // Registered here like any other method, yet under a secret it is expected to answer
        // without a token. It goes in after "count" and the asynchronous "later" is added before
        // it, but the expected list has "later" last: asynchronous names follow the others.
        dispatcher.add("system.listMethods", [this](Json&) {
            Json names = Json::array();
            for (const auto& name : dispatcher.listMethods())
                names.push_back(name);
            return names;
        });
    }

    // Runs what waits on the "loop", in order, until nothing does.
    void runDeferred()
    {
        while (!deferred.empty()) {
            // Taken out and erased before it runs, because the work may push its next slice onto
            // `deferred`. That can reallocate the vector and would pull a function still in place
            // from under its own call.
            auto next = std::move(deferred.front());
            deferred.erase(deferred.begin());
            next();
        }
    }

    // The answer given at once, or nothing when it was held back.
    std::optional<std::string> send(std::string_view text, Dispatcher::Channel channel = Dispatcher::Channel::Body)
    {
        // The count from before tells an answer to this request from older ones. An answer that
        // arrives later still reaches `replies` through the callback, but is not returned here.
        const size_t before = replies.size();
        dispatcher.handle(
            std::string(text),
            [this](std::string reply) {
                events.push_back("reply");
                replies.push_back(std::move(reply));
            },
            channel);
        if (replies.size() == before)
            return std::nullopt;
        // One request gets one answer, so a callback called twice within handle() fails the test
        // at this point.
        EXPECT_EQ(replies.size(), before + 1);
        return replies.back();
    }
};

// One request and the exact bytes expected back. An empty `secret` means that the dispatcher asks
// for no token.
struct Case {
    const char* name;
    const char* secret;
    const char* request;
    const char* response;
};

void runCases(const Case* begin, const Case* end)
{
    for (const Case* c = begin; c != end; ++c) {
        // A fresh fixture for each case, so that no recorded event, held answer or secret carries
        // over to the next one.
        Fixture fixture;
        fixture.secret = c->secret;
        // A request left unanswered compares as "(no answer)", which fails with the case's name
        // instead of throwing on an empty optional.
        EXPECT_EQ(fixture.send(c->request).value_or("(no answer)"), c->response) << c->name;
    }
}

TEST(Dispatcher, EnvelopesAndBatches)
{
    // Answers are compared byte for byte, so the order id, jsonrpc, then result or error counts
    // too. Faults of the envelope carry the -32xxx codes, while a failing or unknown method gives
    // code 1. A member named twice makes the whole request invalid, and its id is answered as null
    // even where one could be read.
    const Case cases[] = {
        {"parse error", "", "{", R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})"},
        {"result keeps the id of any type", "", R"({"jsonrpc":"2.0","id":{"x":[1]},"method":"echo","params":[1,"a"]})",
         R"({"id":{"x":[1]},"jsonrpc":"2.0","result":[1,"a"]})"},
        {"no id is answered with null", "", R"({"method":"echo"})", R"({"id":null,"jsonrpc":"2.0","result":[]})"},
        {"no method", "", R"({"id":3})", R"({"id":3,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}})"},
        {"method not a string", "", R"({"id":3,"method":1})",
         R"({"id":3,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}})"},
        {"method named twice", "", R"({"id":1,"method":"echo","method":"fail"})",
         R"({"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}})"},
        {"id named twice in a batch, with a secret", "s", R"([{"id":1,"method":"echo","id":2,"params":["token:s"]}])",
         R"([{"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}}])"},
        {"params an object", "", R"({"id":"p","method":"echo","params":{}})",
         R"({"id":"p","jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params."}})"},
        {"top level a number", "", "5", R"({"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}})"},
        {"empty batch", "", "[]", "[]"},
        {"batch of numbers", "", "[1,2]",
         R"([{"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}},)"
         R"({"id":null,"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request."}}])"},
        {"batch without ids", "", R"([{"method":"echo","params":[1]},{"method":"echo"}])",
         R"([{"id":null,"jsonrpc":"2.0","result":[1]},{"id":null,"jsonrpc":"2.0","result":[]}])"},
        {"unknown method", "", R"({"id":1,"method":"nope"})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"No such method: nope"}})"},
        {"failure is code 1 whatever the Error code", "", R"({"id":1,"method":"fail"})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"boom"}})"},
        {"asynchronous method inside a batch", "", R"([{"id":1,"method":"later"}])",
         R"([{"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"later must be called alone"}}])"},
        {"asynchronous method throwing before it answers", "", R"({"id":2,"method":"later","params":["throw"]})",
         R"({"id":2,"jsonrpc":"2.0","error":{"code":1,"message":"refused early"}})"},
        {"invalid UTF-8 in a result is repaired", "", R"({"id":1,"method":"bytes"})",
         "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":[\"a\xEF\xBF\xBD" "b\",{\"k\":\"\xEF\xBF\xBD\"}]}"},
    };
    runCases(std::begin(cases), std::end(cases));
}

TEST(Dispatcher, TokenCheck)
{
    // The token is the first parameter, "token:" and then the secret, and it is gone before the
    // method sees its parameters: ["token:s3cret",5] reaches "echo" as [5]. The near misses are
    // one byte shorter, one byte longer and of equal length, so neither a prefix match nor a
    // length check would pass them all. A token on a multicall can fail the whole call, but a
    // right one does not vouch for the calls inside.
    const Case cases[] = {
        {"right token is removed before the method", "s3cret", R"({"id":1,"method":"echo","params":["token:s3cret",5]})",
         R"({"id":1,"jsonrpc":"2.0","result":[5]})"},
        {"token one byte short", "s3cret", R"({"id":1,"method":"echo","params":["token:s3cre"]})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
        {"token one byte long", "s3cret", R"({"id":1,"method":"echo","params":["token:s3crets"]})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
        {"wrong token of the same length", "s3cret", R"({"id":1,"method":"echo","params":["token:s3creT"]})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
        {"token prefix alone", "s3cret", R"({"id":1,"method":"echo","params":["token:"]})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
        {"no token", "s3cret", R"({"id":1,"method":"echo","params":[7]})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
        {"no secret: a token is dropped and ignored", "", R"({"id":1,"method":"echo","params":["token:x",7]})",
         R"({"id":1,"jsonrpc":"2.0","result":[7]})"},
        {"listMethods needs no token", "s3cret", R"({"id":1,"method":"system.listMethods"})",
         R"({"id":1,"jsonrpc":"2.0","result":["echo","peek","mark","fail","bytes","count","system.listMethods","later"]})"},
        {"asynchronous method checks the token too", "s3cret", R"({"id":1,"method":"later"})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
        {"multicall without its own token checks each call", "s3cret",
         R"({"id":1,"method":"system.multicall","params":[[{"methodName":"echo","params":["token:s3cret",1]},{"methodName":"echo","params":[2]}]]})",
         R"({"id":1,"jsonrpc":"2.0","result":[[[1]],{"code":1,"message":"Unauthorized"}]})"},
        {"multicall with a wrong token fails whole", "s3cret",
         R"({"id":1,"method":"system.multicall","params":["token:bad",[{"methodName":"echo"}]]})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
        {"multicall with its token still checks inner calls", "s3cret",
         R"({"id":1,"method":"system.multicall","params":["token:s3cret",[{"methodName":"echo","params":[3]}]]})",
         R"({"id":1,"jsonrpc":"2.0","result":[{"code":1,"message":"Unauthorized"}]})"},
    };
    runCases(std::begin(cases), std::end(cases));
}

TEST(Dispatcher, Multicall)
{
    // A call that succeeds is wrapped in an array of one, so "echo" of [1] gives [[1]], while a
    // failure stands in its place as a bare object with code and message; a client tells them
    // apart by that. One bad entry does not stop those after it. Parameters given as an object
    // count as none here, hence [[]] for the last entry, whereas a single call with them is
    // refused with -32602.
    const Case cases[] = {
        {"entries of every kind", "",
         R"({"id":1,"method":"system.multicall","params":[[{"methodName":"echo","params":[1]},)"
         R"({"methodName":"system.multicall","params":[[]]},5,{"params":[]},{"methodName":3},)"
         R"({"methodName":"later"},{"methodName":"fail"},{"methodName":"echo","params":{"a":1}}]]})",
         R"({"id":1,"jsonrpc":"2.0","result":[[[1]],{"code":1,"message":"Invalid call"},)"
         R"({"code":1,"message":"Invalid call"},{"code":1,"message":"Invalid call"},)"
         R"({"code":1,"message":"Invalid call"},{"code":1,"message":"later must be called alone"},)"
         R"({"code":1,"message":"boom"},[[]]]})"},
        {"no parameters", "", R"({"id":1,"method":"system.multicall"})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"system.multicall expects an array"}})"},
        {"first parameter not an array", "", R"({"id":1,"method":"system.multicall","params":[{}]})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"system.multicall expects an array"}})"},
    };
    runCases(std::begin(cases), std::end(cases));
}

TEST(Dispatcher, AsynchronousAnswerArrivesLaterAndOnlyOnce)
{
    Fixture fixture;
    // send() returns nothing because "later" only stored its reply; the request stays open until
    // the test uses it.
    EXPECT_FALSE(fixture.send(R"({"id":9,"method":"later"})"));
    ASSERT_EQ(fixture.pending.size(), 1u);
    // A later request is answered before the pending one.
    EXPECT_EQ(fixture.send(R"({"id":10,"method":"echo"})"), R"({"id":10,"jsonrpc":"2.0","result":[]})");
    auto reply = fixture.pending.front();
    // The first use of a reply settles it. The two calls after it must add nothing, so `replies`
    // holds two answers: the one for id 10, which overtook, and the one for id 9.
    reply.result("done");
    reply.result("again");
    reply.error("too late");
    ASSERT_EQ(fixture.replies.size(), 2u);
    EXPECT_EQ(fixture.replies.back(), R"({"id":9,"jsonrpc":"2.0","result":"done"})");

    EXPECT_FALSE(fixture.send(R"({"id":11,"method":"later"})"));
    fixture.pending.back().error("it broke");
    // The same holds the other way round: once an error has been sent, a result is ignored.
    fixture.pending.back().result(1);
    ASSERT_EQ(fixture.replies.size(), 3u);
    EXPECT_EQ(fixture.replies.back(), R"({"id":11,"jsonrpc":"2.0","error":{"code":1,"message":"it broke"}})");
}

// The answer as the value entry gives it, in one go: what a batch worked
// through in slices must come to.
std::string wholeAnswer(Fixture& fixture, const std::string& request)
{
    Json answer = fixture.dispatcher.handle(parseRequest(request).value());
    // The text entry replaces invalid bytes in its answers. Doing the same here lets the results
    // of "bytes" and of "count" with a string be compared with it.
    Dispatcher::repairStrings(answer);
    return serializeJson(answer);
}

TEST(Dispatcher, BatchesAndMulticallsGiveTheLoopBackBetweenCalls)
{
    // Mixes calls that succeed and fail, a multicall inside a batch, an entry that is no request,
    // and an id written as an escape, so that an answer put together in pieces is checked at each
    // kind of join.
    const std::string batch =
        R"([{"id":1,"method":"echo","params":[1]},{"id":2,"method":"system.multicall","params":[[)"
        R"({"methodName":"echo","params":["a"]},{"methodName":"bytes"},{"methodName":"fail"},7]]},)"
        R"(7,{"id":3,"method":"system.multicall","params":[{}]},{"id":4,"method":"later"},)"
        R"({"id":"\u00e9","method":"system.multicall","params":[[]]}])";
    const std::string multicall =
        R"({"id":5,"method":"system.multicall","params":[[{"methodName":"echo","params":[1]},)"
        R"({"methodName":"echo","params":[2]}]]})";
    // Long lists, alone and in a batch: element by element, with what a
    // failure to start one, an empty one and a repaired string give.
    const std::string list = R"({"id":6,"method":"count","params":[4]})";
    const std::string lists =
        R"([{"id":7,"method":"count","params":[3,"s"]},{"id":8,"method":"count","params":["x"]},)"
        R"({"id":9,"method":"count","params":[0]},{"id":10,"method":"count","params":{}},)"
        R"({"id":11,"method":"system.multicall","params":[[{"methodName":"count","params":[2]}]]},)"
        R"({"method":"count","params":[2]}])";
    // Large enough to be parsed on another thread.
    std::string large = "[";
    // Each entry takes about 140 bytes, which makes some 297,000 in all against the 262,144
    // asserted below. Fewer or shorter entries could bring the text under that size, and it would
    // no longer go through the offload.
    for (int i = 0; i < 2100; ++i)
        large += std::string(i > 0 ? "," : "") + R"({"id":)" + std::to_string(i)
                 + R"(,"method":"echo","params":[")" + std::string(100, 'x') + R"("]})";
    large += "]";
    ASSERT_GT(large.size(), 256u * 1024);
    for (const std::string& request : {batch, multicall, std::string("[]"), large, list, lists}) {
        SCOPED_TRACE(request.substr(0, 200));
        Fixture whole;
        // The expected text comes from the value entry in one pass, not from a literal, so all six
        // requests can share one check. The methods used keep nothing that changes a later answer,
        // so the same fixture can then answer the request again.
        const std::string expected = wholeAnswer(whole, request);
        EXPECT_EQ(whole.send(request), expected) << "without a loop the answer comes at once";

        Fixture sliced(true);
        sliced.send(request);
        size_t slices = 0;
        while (!sliced.deferred.empty()) {
            EXPECT_TRUE(sliced.replies.empty()) << "answered before the last slice";
            // Another client's request is answered between two slices.
            EXPECT_EQ(sliced.send(R"({"id":9,"method":"echo"})"), R"({"id":9,"jsonrpc":"2.0","result":[]})");
            // Removes the answer to the request slipped in, so the check on the next turn and the
            // final count see only answers to the long one.
            sliced.replies.clear();
            auto next = std::move(sliced.deferred.front());
            sliced.deferred.erase(sliced.deferred.begin());
            next();
            ++slices;
        }
        ASSERT_EQ(sliced.replies.size(), 1u);
        EXPECT_EQ(sliced.replies.back(), expected);
        // An empty batch has no calls to spread over slices, so no least number is asked of it.
        if (request != "[]") {
            EXPECT_GE(slices, 2u);
        }

        // The value entry (XML-RPC's) is worked through alike.
        Fixture values(true);
        std::optional<Json> answer;
        // The answer may come only after several turns of the loop, so `answer` is caught by
        // reference and must outlive runDeferred(). Below, both sides are compared as values,
        // without the repair that the text form needs.
        values.dispatcher.respond(parseJson(request).value(), [&](Json value) { answer = std::move(value); });
        values.runDeferred();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, whole.dispatcher.handle(parseJson(request).value()));
    }

    // A large text that is no JSON is found so off the loop, and answered.
    {
        Fixture broken(true);
        // Leaves off the closing bracket, so the fault shows only at the very end of the text.
        // Nothing is answered yet because the completion of the parse still waits in `deferred`.
        EXPECT_FALSE(broken.send(large.substr(0, large.size() - 1)));
        broken.runDeferred();
        ASSERT_EQ(broken.replies.size(), 1u);
        EXPECT_EQ(broken.replies[0], R"({"id":null,"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error."}})");
    }

    // A batch still going when the dispatcher goes answers nothing.
    std::vector<std::function<void()>> left;
    {
        Fixture gone(true);
        gone.send(batch);
        // Moved out so that the work outlives the dispatcher when the scope ends. The answer
        // callback captures the fixture, which is gone by then, so each piece of work has to end
        // without calling it.
        left = std::move(gone.deferred);
    }
    ASSERT_FALSE(left.empty());
    for (auto& work : left)
        work();
}

// "build": [n] gives n after n steps on the loop; [n, "list"] gives the
// list 0 .. n-1 after them, an element per call; [n, "away"] fails on the
// pool, [n, "step"] at its last step; a first parameter that is no integer
// fails before anything is under way.
void addBuild(Fixture& fixture)
{
    fixture.dispatcher.addStaged("build", [&fixture](Json& params) -> Dispatcher::Staged {
        // Throws here for a parameter like "x", before a Staged exists, so neither the pool nor
        // the loop is given anything. The JSON library's own message then becomes the error text
        // that the batch case expects.
        const int64_t n = params.at(0).get<int64_t>();
        const std::string mode = params.size() > 1 ? params[1].get<std::string>() : "";
        auto left = std::make_shared<int64_t>(n);
        // The three parts are used in this order: the first once on the pool, the second again and
        // again on the loop until it gives a value, and the third, when set, for the elements of a
        // list. They share their state through the captured pointers.
        Dispatcher::Staged staged{[&fixture, mode] {
                                      fixture.events.push_back("away");
                                      if (mode == "away")
                                          throwError(ErrorCode::BadInput, "unreadable");
                                  },
                                  [&fixture, left, n, mode]() -> std::optional<Json> {
                                      fixture.events.push_back("step");
                                      // Tests the count before lowering it, so n steps give
                                      // nothing and the next one finishes: n = 3 takes four calls,
                                      // and n = 0 takes one. In "step" mode that last call throws
                                      // instead of giving a value.
                                      if ((*left)-- > 0)
                                          return std::nullopt;
                                      if (mode == "step")
                                          throwError(ErrorCode::BadInput, "cannot make");
                                      return Json(n);
                                  },
                                  {}};
        if (mode == "list") {
            auto next = std::make_shared<int64_t>(0);
            // Once this is set, the elements drawn here form the answer and the value of the last
            // step does not appear: [3,"list"] answers [0,1,2], not 3. The end takes a call of its
            // own, so n elements need n + 1 calls.
            staged.list = [&fixture, n, next]() -> std::optional<Json> {
                fixture.events.push_back("element");
                if (*next >= n)
                    return std::nullopt;
                return Json((*next)++);
            };
        }
        return staged;
    });
}

TEST(Dispatcher, StagedCallsGoToThePoolThenStepInTurns)
{
    struct StagedCase {
        const char* name;
        const char* request;
        const char* response;
        size_t slices;  // at least, with a loop
    };
    // The least slices follow from one step or element per slice. [3] takes 4 steps; [3,"list"]
    // takes 4 steps and 4 draws, so 8; [0,"list"] takes one of each, so 2. A multicall builds its
    // entries within one slice, so it asks for just 1, as does a failure on the pool, which never
    // reaches a step.
    const StagedCase cases[] = {
        {"alone", R"({"id":1,"method":"build","params":[3]})", R"({"id":1,"jsonrpc":"2.0","result":3})", 4},
        {"failing on the pool", R"({"id":2,"method":"build","params":[2,"away"]})",
         R"({"id":2,"jsonrpc":"2.0","error":{"code":1,"message":"unreadable"}})", 1},
        {"failing at its last step", R"({"id":3,"method":"build","params":[2,"step"]})",
         R"({"id":3,"jsonrpc":"2.0","error":{"code":1,"message":"cannot make"}})", 3},
        {"in a batch, beside calls, failures and a refused start",
         R"([{"id":4,"method":"echo","params":[1]},{"id":5,"method":"build","params":[2]},)"
         R"({"id":6,"method":"build","params":[1,"away"]},{"id":7,"method":"build","params":["x"]},)"
         R"({"id":8,"method":"build","params":{}},{"id":9,"method":"build","params":[0]}])",
         R"([{"id":4,"jsonrpc":"2.0","result":[1]},{"id":5,"jsonrpc":"2.0","result":2},)"
         R"({"id":6,"jsonrpc":"2.0","error":{"code":1,"message":"unreadable"}},)"
         R"({"id":7,"jsonrpc":"2.0","error":{"code":1,"message":"[json.exception.type_error.302] type must be number, but is string"}},)"
         R"({"id":8,"jsonrpc":"2.0","error":{"code":-32602,"message":"Invalid params."}},)"
         R"({"id":9,"jsonrpc":"2.0","result":0}])",
         5},
        {"in a multicall, in one go",
         R"({"id":10,"method":"system.multicall","params":[[{"methodName":"build","params":[2]},)"
         R"({"methodName":"build","params":[0,"away"]}]]})",
         R"({"id":10,"jsonrpc":"2.0","result":[[2],{"code":1,"message":"unreadable"}]})", 1},
        // Written an element per slice: a list of many thousand elements
        // built and written in one step would hold the loop.
        {"a list, its elements after the last step, a slice each", R"({"id":11,"method":"build","params":[3,"list"]})",
         R"({"id":11,"jsonrpc":"2.0","result":[0,1,2]})", 8},
        {"an empty list", R"({"id":12,"method":"build","params":[0,"list"]})",
         R"({"id":12,"jsonrpc":"2.0","result":[]})", 2},
        {"lists in a batch and in a multicall",
         R"([{"id":13,"method":"build","params":[2,"list"]},{"id":14,"method":"system.multicall",)"
         R"("params":[[{"methodName":"build","params":[1,"list"]}]]},{"id":15,"method":"build","params":[1]}])",
         R"([{"id":13,"jsonrpc":"2.0","result":[0,1]},{"id":14,"jsonrpc":"2.0","result":[[[0]]]},)"
         R"({"id":15,"jsonrpc":"2.0","result":1}])",
         8},
    };
    for (const StagedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture whole;
        addBuild(whole);
        EXPECT_EQ(whole.send(c.request), c.response) << "without a loop the answer comes at once";

        Fixture sliced(true);
        addBuild(sliced);
        // Even the shortest case cannot answer at once here, since the pool's completion has to
        // come back through the loop first.
        EXPECT_FALSE(sliced.send(c.request));
        size_t slices = 0;
        while (!sliced.deferred.empty()) {
            EXPECT_TRUE(sliced.replies.empty()) << "answered before the last slice";
            // Another request has to be answered at once between any two slices. It uses "echo",
            // which records neither "away" nor "step", so the checks on order below are not
            // disturbed.
            EXPECT_EQ(sliced.send(R"({"id":99,"method":"echo"})"), R"({"id":99,"jsonrpc":"2.0","result":[]})");
            sliced.replies.clear();
            auto next = std::move(sliced.deferred.front());
            sliced.deferred.erase(sliced.deferred.begin());
            next();
            ++slices;
        }
        ASSERT_EQ(sliced.replies.size(), 1u);
        EXPECT_EQ(sliced.replies.back(), c.response);
        EXPECT_GE(slices, c.slices);
        // The pool's part comes before any step on the loop.
        const auto away = std::find(sliced.events.begin(), sliced.events.end(), "away");
        // Searches only the stretch before the first "away"; getting its end back means that no
        // step was found there.
        EXPECT_EQ(std::find(sliced.events.begin(), away, "step"), away);
        // A single call's list elements are drawn only once its steps are done.
        const auto element = std::find(sliced.events.begin(), sliced.events.end(), "element");
        // Batches begin with a bracket and are left out, because the steps of a later call rightly
        // follow the list elements of an earlier one. Where no element was drawn, the search
        // covers an empty range and passes.
        if (c.request[0] == '{')
            EXPECT_EQ(std::find(element, sliced.events.end(), "step"), sliced.events.end());

        // The value entry (XML-RPC's) is worked through alike.
        Fixture values(true);
        addBuild(values);
        std::optional<Json> answer;
        values.dispatcher.respond(parseJson(c.request).value(), [&](Json value) { answer = std::move(value); });
        values.runDeferred();
        ASSERT_TRUE(answer);
        EXPECT_EQ(serializeJson(*answer), c.response);
    }
}

TEST(Dispatcher, WithoutASecretTheGetFormRunsOnlyWhatChangesNothing)
{
    constexpr auto query = Dispatcher::Channel::Query;
    constexpr auto body = Dispatcher::Channel::Body;
    // The tail of the message, after the method's name. It is spliced into several expected
    // answers, which is why `response` below is a std::string and not a pointer to a literal.
    const std::string refused =
        "changes the program: over GET it needs --rpc-secret; send it by POST or WebSocket";
    struct QueryCase {
        const char* name;
        const char* secret;
        Dispatcher::Channel channel;
        const char* request;
        std::string response;
    };
    // The refusal needs three things together: the Query channel, no secret, and a method not
    // declared as changing nothing. The cases vary these one at a time. Inside a multicall a
    // refusal takes one entry's place, so "peek" still answers beside it.
    const QueryCase cases[] = {
        {"a method that changes something is refused, naming the option", "", query,
         R"({"id":1,"method":"echo","params":[1]})",
         R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"echo )" + refused + R"("}})"},
        {"a method that only reads is run", "", query, R"({"id":2,"method":"peek","params":[1]})",
         R"({"id":2,"jsonrpc":"2.0","result":[1]})"},
        {"the body form runs it", "", body, R"({"id":3,"method":"echo","params":[1]})",
         R"({"id":3,"jsonrpc":"2.0","result":[1]})"},
        {"with a secret the token proves the caller", "s3cret", query,
         R"({"id":4,"method":"echo","params":["token:s3cret",1]})", R"({"id":4,"jsonrpc":"2.0","result":[1]})"},
        {"with a secret a missing token fails as ever", "s3cret", query, R"({"id":5,"method":"echo","params":[1]})",
         R"({"id":5,"jsonrpc":"2.0","error":{"code":1,"message":"Unauthorized"}})"},
        {"each call of a multicall is judged by itself", "", query,
         R"({"id":6,"method":"system.multicall","params":[[{"methodName":"peek","params":[1]},)"
         R"({"methodName":"echo","params":[2]},{"methodName":"mark","params":["m"]}]]})",
         R"({"id":6,"jsonrpc":"2.0","result":[[[1]],{"code":1,"message":"echo )" + refused
             + R"("},{"code":1,"message":"mark )" + refused + R"("}]})"},
        {"an asynchronous method is refused alike", "", query, R"({"id":7,"method":"later"})",
         R"({"id":7,"jsonrpc":"2.0","error":{"code":1,"message":"later )" + refused + R"("}})"},
        {"an unknown name is still unknown", "", query, R"({"id":8,"method":"nope"})",
         R"({"id":8,"jsonrpc":"2.0","error":{"code":1,"message":"No such method: nope"}})"},
    };
    for (const auto& c : cases) {
        Fixture fixture;
        fixture.secret = c.secret;
        EXPECT_EQ(fixture.send(c.request, c.channel).value_or("(no answer)"), c.response) << c.name;
        // An error in the answer does not prove that the call was held back, so this looks for the
        // trace "mark" would have left. The string "m" is the parameter given to it in the
        // multicall case.
        EXPECT_TRUE(std::find(fixture.events.begin(), fixture.events.end(), "m") == fixture.events.end())
            << c.name << ": a refused call ran";
    }
}

// Read with the token checked as the text is read, a request is answered
// as its whole value would be: what is not built could not have mattered.
TEST(Dispatcher, ParametersLeftUnbuiltAfterAFailedTokenChangeNoAnswer)
{
    // The order of members matters when a token is judged during reading, so some requests give
    // the parameters before the method, name the method twice, or hide a "params" inside the id.
    // Others put the token in a multicall, in its inner calls, or leave it out, with nested values
    // behind it that may be skipped.
    const char* requests[] = {
        R"({"id":1,"method":"echo","params":["token:bad",{"a":1},[2]]})",
        R"({"id":2,"method":"echo","params":[{"a":[1,2]},3]})",
        R"({"id":3,"method":"echo","params":["x",{"b":1}]})",
        R"({"id":4,"method":"echo","params":["token:s3cret",{"a":1},[2,3]]})",
        R"({"params":[[1,2],{"c":3}],"id":5,"method":"echo"})",
        R"({"id":6,"method":"system.multicall","params":[[{"methodName":"echo","params":["token:s3cret",{"k":1}]},)"
        R"({"methodName":"echo","params":["token:bad",{"k":2}]},{"methodName":"echo","params":[{"k":3},4]},)"
        R"({"params":[[1]],"methodName":"system.listMethods"},7,{"methodName":"later","params":[[]]}],{"x":1}]})",
        R"({"id":7,"method":"system.multicall","params":["token:bad",[{"methodName":"echo"}]]})",
        R"({"id":8,"method":"system.multicall","params":[{"x":1},[]]})",
        R"({"id":9,"method":"system.listMethods","params":["token:bad",{"z":1}]})",
        R"([{"id":10,"method":"echo","params":["token:s3cret",1]},{"id":11,"method":"echo","params":[{"a":1}]},)"
        R"({"id":12,"method":"system.multicall","params":[[{"methodName":"echo","params":[true,1]}]]}])",
        R"({"method":"echo","params":[{"big":[1,2,3]}],"id":{"params":[{"x":[1]},2]}})",
        R"({"method":"echo","params":[[{"methodName":"echo","params":["token:s3cret",5]}],{"j":1}],)"
        R"("method":"system.multicall","id":13})",
        R"({"id":14,"method":"later","params":["token:bad",{"a":1}]})",
        R"({"id":15,"method":"echo","params":{"a":1}})",
        R"({"id":16,"method":"echo","params":[]})",
    };
    for (const char* request : requests) {
        Fixture fixture;
        fixture.secret = "s3cret";
        // Compares the text entry with a full parse followed by the value entry. The two calls may
        // run in either order on one fixture, which is fine because neither leaves behind anything
        // that alters the other's answer.
        EXPECT_EQ(fixture.send(request).value_or("(no answer)"), wholeAnswer(fixture, request)) << request;
    }
}

TEST(Dispatcher, LongBatchesTakeTurnsInTheOrderTheyCame)
{
    Fixture fixture(true);
    const char* first = R"([{"method":"mark","params":["a1"]},{"method":"mark","params":["a2"]},)"
                        R"({"method":"mark","params":["a3"]}])";
    const char* second = R"([{"method":"mark","params":["b1"]},{"method":"mark","params":["b2"]},)"
                         R"({"method":"mark","params":["b3"]}])";
    // Each gets its first slice (one call here) as it arrives, then waits
    // for the one before it to finish.
    EXPECT_FALSE(fixture.send(first));
    EXPECT_FALSE(fixture.send(second));
    fixture.runDeferred();
    // "b1" runs on arrival, ahead of "a2", but "b2" waits until the first batch has replied. If
    // the two alternated at each slice, "b2" would stand between "a2" and "a3".
    EXPECT_EQ(fixture.events, (std::vector<std::string>{"a1", "b1", "a2", "a3", "reply", "b2", "b3", "reply"}));
}

TEST(Dispatcher, LongBatchesWaitWhileTheGateIsShut)
{
    Fixture fixture(true);
    bool open = false;
    std::vector<size_t> asked;
    // The gate is asked whether long work may go on and is told how many bytes of its answer exist
    // already. The flag is caught by reference, so the test can open the gate later without
    // setting a new one.
    fixture.dispatcher.setOutputGate([&](size_t answerBytes) {
        asked.push_back(answerBytes);
        return open;
    });
    EXPECT_FALSE(fixture.send(R"([{"id":1,"method":"echo","params":[1]},{"id":2,"method":"echo","params":[2]}])"));
    // Returns although the batch is unfinished: behind a shut gate the work must not queue itself
    // again, or this loop would never run dry. From here on, outputDrained() is what wakes it.
    fixture.runDeferred();
    EXPECT_TRUE(fixture.replies.empty()) << "went on past a shut gate";
    ASSERT_FALSE(asked.empty());
    // The opening bracket and the first entry come to 38 bytes; the comma before the second entry
    // is not counted yet.
    EXPECT_EQ(asked.back(), std::string(R"([{"id":1,"jsonrpc":"2.0","result":[1]})").size())
        << "the gate hears of the answer built so far";
    // Single requests and short batches are answered all the same.
    EXPECT_EQ(fixture.send(R"({"id":3,"method":"echo"})"), R"({"id":3,"jsonrpc":"2.0","result":[]})");
    fixture.replies.clear();
    fixture.dispatcher.outputDrained();
    fixture.runDeferred();
    EXPECT_TRUE(fixture.replies.empty()) << "went on while the gate stayed shut";
    open = true;
    // Setting the flag runs nothing in the dispatcher, so it has to be told to ask again. The
    // first answer entry was kept through the wait, and the batch goes on from its second call.
    fixture.dispatcher.outputDrained();
    fixture.runDeferred();
    ASSERT_EQ(fixture.replies.size(), 1u);
    EXPECT_EQ(fixture.replies[0], R"([{"id":1,"jsonrpc":"2.0","result":[1]},{"id":2,"jsonrpc":"2.0","result":[2]}])");
}

// Many long requests arriving while the answers waiting to be sent are past
// the budget would each build a first slice's worth of answer at once.
TEST(Dispatcher, AFirstSliceIsOneCallWhileTheGateIsShut)
{
    const char* batch = R"([{"method":"mark","params":["a1"]},{"method":"mark","params":["a2"]},)"
                        R"({"method":"mark","params":["a3"]}])";
    for (const bool open : {true, false}) {
        Fixture fixture(true);
        // Replaces the fixture's zero, with which a first slice would be one call in any case and
        // the gate would make no difference.
        fixture.dispatcher.setSliceTime(std::chrono::hours(1));  // the first slice: its 2 ms
        fixture.dispatcher.setOutputGate([&](size_t) { return open; });
        // With the gate open, all three calls fit in the first slice and the answer comes at once.
        // With it shut, just "a1" runs, and as the loop is never turned here, the rest stays
        // waiting.
        EXPECT_EQ(fixture.send(batch).has_value(), open) << "gate open: " << open;
        const std::vector<std::string> whole{"a1", "a2", "a3", "reply"};
        const std::vector<std::string> one{"a1"};
        EXPECT_EQ(fixture.events, open ? whole : one) << "gate open: " << open;
    }
}

TEST(Dispatcher, TheWaitingWorkOfAClientThatWentIsDropped)
{
    Fixture fixture(true);
    // The number in it means nothing; what counts is whether the object is still alive. The test
    // holds the owning pointer, and letting go of it is how the client goes away.
    auto client = std::make_shared<int>();
    const char* batch = R"([{"method":"mark","params":["a1"]},{"method":"mark","params":["a2"]}])";
    // Calls handle() directly because send() names no client. This callback records no "reply"
    // event, so an answer would show in `replies` alone.
    fixture.dispatcher.handle(
        batch, [&](std::string reply) { fixture.replies.push_back(std::move(reply)); }, Dispatcher::Channel::Body,
        client);
    EXPECT_EQ(fixture.events, std::vector<std::string>{"a1"});
    client.reset();
    // The first call has already run and stays in `events`. What is dropped is the rest of the
    // batch, so "a2" must not run when the loop turns afterwards.
    fixture.dispatcher.dropAbandoned();
    fixture.runDeferred();
    EXPECT_EQ(fixture.events, std::vector<std::string>{"a1"}) << "went on for a client that went";
    EXPECT_TRUE(fixture.replies.empty());
    // Without a client named, the work is nobody's to drop.
    EXPECT_FALSE(fixture.send(batch));
    fixture.runDeferred();
    EXPECT_EQ(fixture.replies.size(), 1u);
}

TEST(Dispatcher, LargeTextsAreReadOneAtATimeInTurn)
{
    Fixture fixture(true);
    std::string large = "[";
    for (int i = 0; i < 3000; ++i)
        large += std::string(i > 0 ? "," : "") + R"({"method":"peek","params":[")" + std::string(100, 'x') + R"("]})";
    large += "]";
    ASSERT_GT(large.size(), 256u * 1024);
    EXPECT_FALSE(fixture.send(large));
    EXPECT_FALSE(fixture.send(large));
    fixture.runDeferred();
    // The second "parse" comes after the first "reply", so the second text was not even handed to
    // the pool until the first had been answered. Large parsed values therefore do not pile up
    // side by side.
    EXPECT_EQ(fixture.events, (std::vector<std::string>{"parse", "reply", "parse", "reply"}));
}

TEST(Dispatcher, LoggedTextIsEscapedAndMasksTheSecret)
{
    Fixture fixture;
    fixture.secret = "hunter2";
    // Control bytes become \x and two hex digits, so a newline cannot start a false log line and
    // an escape sequence cannot reach a terminal. A backslash is doubled, which keeps text that
    // already contains \x0a distinct from an escaped newline.
    EXPECT_EQ(fixture.dispatcher.loggable("a\nb\x1b[31m\\ token:hunter2"), "a\\x0ab\\x1b[31m\\\\ token:***");
}

TEST(Dispatcher, TheSecretIsMaskedAsAWholeTokenOnly)
{
    struct Case {
        const char* secret;
        const char* text;
        const char* logged;
    } cases[] = {
        {"s", "Info hash is already being downloaded", "Info hash is already being downloaded"},
        {"s", "token:s", "token:***"},
        {"s", "[\"token:s\",\"s\"]", "[\"token:***\",\"***\"]"},
        {"s", "s s", "*** ***"},
        {"s", "ss", "ss"},
        {"hunter2", "tulvo.hunter2.x", "tulvo.***.x"},
        {"hunter2", "xhunter2 hunter2x", "xhunter2 hunter2x"},
        {"a-b", "a-b,xa-b", "***,xa-b"},
        {"-", "a-b -", "a***b ***"},
    };
    for (const auto& c : cases) {
        Fixture fixture;
        fixture.secret = c.secret;
        EXPECT_EQ(fixture.dispatcher.loggable(c.text), c.logged) << c.secret << " in " << c.text;
    }
}

}  // namespace
}  // namespace tulvo::rpc
