// The protocols' services as the engine sees them: made on first use (and
// not kept when making fails), told of option changes only once they exist,
// shut down one after the other in rank order, a later one waiting for an
// earlier one that finishes on a later turn of the loop, the curl client
// after the shutdown hold, and destroyed in the same order.
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/asio/post.hpp>

#include "engine/engine_bench.h"
#include "engine/engine_service.h"

namespace tulvo::test {
namespace {

// What every fake service did, in order.
std::vector<std::string> journal;

template <ServiceRank Rank>
struct FakeService : EngineService {
    static constexpr ServiceRank rank = Rank;
    static inline bool failToMake = false;
    static inline bool finishLater = false;

    explicit FakeService(Engine& engine) : engine(engine)
    {
        if (failToMake)
            throw std::runtime_error("cannot make " + name());
        journal.push_back("make " + name());
    }
    ~FakeService() override { journal.push_back("destroy " + name()); }

    static std::string name() { return std::to_string(static_cast<int>(Rank)); }

    void applyOptions(const std::vector<std::string>& names) override
    {
        journal.push_back("apply " + name() + " " + names.front());
    }
    void shutdown(std::function<void()> done) override
    {
        journal.push_back("shutdown " + name());
        if (!finishLater) {
            done();
            return;
        }
        boost::asio::post(engine.ioContext(), [this, done] {
            journal.push_back("finished " + name());
            done();
        });
    }

    Engine& engine;
};

// Two services that stop once the session is saved, one after the hold.
using Session = FakeService<ServiceRank{0}>;
using Network = FakeService<ServiceRank{1}>;
using Curl = FakeService<afterShutdownHold>;

TEST(EngineServices, MadeOnFirstUseAndShutDownInRankOrder)
{
    journal.clear();
    {
        Bench b;
        Network::finishLater = true;
        // Made in any order; a failed making keeps nothing and is tried again.
        Session::failToMake = true;
        EXPECT_THROW(useService<Session>(*b.engine), std::runtime_error);
        EXPECT_EQ(existingService<Session>(*b.engine), nullptr);
        Session::failToMake = false;

        b.engine->changeGlobalOption({"max-tries"});  // nothing exists yet
        Curl& curl = useService<Curl>(*b.engine);
        EXPECT_EQ(&curl, &useService<Curl>(*b.engine));
        useService<Network>(*b.engine);
        useService<Session>(*b.engine);
        b.engine->changeGlobalOption({"split"});
        // What holds the shutdown (the RPC server's owed answers) comes
        // before the curl client, which such an answer may still need.
        b.engine->setShutdownHold([](std::function<void()> proceed) {
            journal.push_back("hold");
            proceed();
        });

        boost::asio::post(b.engine->ioContext(), [&] { b.engine->shutdown(false); });
        EXPECT_EQ(b.run(), ErrorCode::None);
        Network::finishLater = false;
    }
    EXPECT_EQ(journal, (std::vector<std::string>{
                           "make 100", "make 1", "make 0",
                           "apply 0 split", "apply 1 split", "apply 100 split",
                           "shutdown 0", "shutdown 1", "finished 1", "hold", "shutdown 100",
                           "destroy 0", "destroy 1", "destroy 100",
                       }));
}

}  // namespace
}  // namespace tulvo::test
