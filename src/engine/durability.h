// Makes written files durable off the loop, in groups, and says so only once
// they are. A download hands over a descriptor of its data file after its
// writes; a thread of its own syncs every file handed over while it was busy,
// and over at least 20 ms since its last group, as one group: first it starts
// the write-back of all of them, then it waits for each, so that a
// journalling file system commits them together instead of once per file. The completion, on the main loop, is where a download may
// write the record that vouches for those bytes.
//
// Neither the loop nor the next download waits for it; a normal exit waits
// for the syncs asked for before it (whenSettled), which the write-back
// started with every written block keeps short. A sync still queued or
// running when the owner goes is abandoned and never reported, so whatever
// would have vouched for its bytes is never written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tulvo {

class Durability {
public:
    using Done = std::function<void(std::error_code)>;

    // loop receives the completions; the owner goes before it.
    explicit Durability(boost::asio::io_context& loop);
    // Abandons what is queued; a group being synced is not waited for.
    ~Durability();
    Durability(const Durability&) = delete;
    Durability& operator=(const Durability&) = delete;

    // On the main loop: a ticket for one sync whose completion is done; the
    // descriptor follows with hand (any thread). done runs on the loop in a
    // later turn, never inside these calls.
    uint64_t expect(Done done);
    // Takes over fd (a descriptor of its own, closed after the sync); -1
    // when the file was not open, which completes with the bad-descriptor code.
    void hand(uint64_t ticket, int fd);
    // Any thread: the ticket's sync was made by the caller, with this result.
    void report(uint64_t ticket, std::error_code error);

    // On the main loop: runs then in a later turn once every sync expected
    // so far has reported (at once when none is outstanding).
    void whenSettled(std::function<void()> then);

    // Groups synced so far; for tests.
    uint64_t groups() const;

    struct Queue;
    struct Waiting {
        std::map<uint64_t, Done> done;
        std::vector<std::function<void()>> settled;
    };

private:
    std::shared_ptr<Queue> queue_;
    // Loop side only: a completion looks its callback up here, so no
    // callback (and nothing it holds) is ever run or freed off the loop.
    std::shared_ptr<Waiting> waiting_;
    uint64_t nextTicket_ = 1;
};

}  // namespace tulvo
