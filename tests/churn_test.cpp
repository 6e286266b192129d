// Churn from hundreds of peer addresses: thousands of exchanges from random
// 127.x.y.z addresses, many at a time, so that addresses share home slots
// in the listener's tables and entries are added and removed in every
// order. Afterwards every address is served again, no ended handler is left
// uncollected, and the listener stops at once.
#include "net.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>

using namespace greeting_test;

namespace {

struct ChurnCase {
    const char *name;
    std::vector<std::string> options;
    int exchanges;
    int concurrency;
};

void PrintTo(const ChurnCase &c, std::ostream *os) { *os << c.name; }

std::string case_name(const testing::TestParamInfo<ChurnCase> &info) { return info.param.name; }

// Distinct random addresses in 127.0.0.0/8, away from 127.0.0.1.
std::vector<std::string> random_addresses(unsigned seed, std::size_t count)
{
    std::mt19937 random(seed);
    std::set<std::string> seen;
    std::vector<std::string> addresses;
    while (addresses.size() < count) {
        std::string a = "127." + std::to_string(random() % 256) + "." + std::to_string(random() % 256) +
                        "." + std::to_string(1 + random() % 254);
        if (a != "127.0.0.1" && seen.insert(a).second)
            addresses.push_back(a);
    }
    return addresses;
}

class Churn : public testing::TestWithParam<ChurnCase> {};

TEST_P(Churn, EveryAddressIsServedAfterwardsAndTheListenerStops)
{
    const ChurnCase &c = GetParam();
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::vector<std::string> addresses = random_addresses(seed, 300);

    ServerProcess server(c.options, Launch{});
    const auto cycle = handler_cycle_time(server.port, server.pid());
    // An exchange waits at most for every handler ahead of it in the queue.
    const auto deadline = 10s + 10 * cycle * c.concurrency;

    std::atomic<int> next{0}, served{0}, closed{0}, wrong{0};
    std::atomic<bool> give_up{false};
    std::string first_wrong;
    std::mutex first_wrong_lock;
    ThreadGroup peers;
    for (int t = 0; t < c.concurrency; ++t)
        peers.start([&, t] {
            std::mt19937 random(seed + static_cast<unsigned>(t));
            while (!give_up && next++ < c.exchanges) {
                const std::string &from = addresses[random() % addresses.size()];
                std::string got = run_exchange_from(from, server.port, "hello", false, deadline);
                if (got == welcome + howdy) {
                    ++served;
                } else if (got.empty()) {
                    ++closed;  // that address had all its handlers running
                } else {
                    ++wrong;
                    give_up = true;
                    std::lock_guard<std::mutex> hold(first_wrong_lock);
                    if (first_wrong.empty())
                        first_wrong.append(from).append(": '").append(got).append("'");
                }
            }
        });
    peers.join();
    ASSERT_EQ(wrong.load(), 0) << first_wrong << "\nlistener's stderr: " << server.process->err();

    // Every ended handler is collected, and then every address is served.
    EXPECT_TRUE(eventually([&] { return handlers_of_server(server.pid()).empty(); },
                           collection_deadline(cycle, c.concurrency)))
        << handlers_of_server(server.pid()).size() << " children left";
    int refused_after = 0;
    for (const std::string &from : addresses)
        refused_after += run_exchange_from(from, server.port, "hello", false, deadline) != welcome + howdy;
    EXPECT_EQ(refused_after, 0) << "addresses refused once the churn was over";
    EXPECT_EQ(server.process->err().find("out of step"), std::string::npos) << server.process->err();

    auto stop_begun = Clock::now();
    ::kill(server.pid(), SIGTERM);
    auto status = server.process->wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "the listener did not stop on SIGTERM";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    std::printf("%s: %d exchanges from %zu addresses, %d at a time: %d served, %d closed at the "
                "per-address limit; stopped %.0f ms after SIGTERM\n",
                c.name, c.exchanges, addresses.size(), c.concurrency, served.load(), closed.load(),
                std::chrono::duration<double, std::milli>(Clock::now() - stop_begun).count());
}

INSTANTIATE_TEST_SUITE_P(Table, Churn,
                         testing::Values(ChurnCase{"DefaultLimits", {}, 3000, 32},
                                         ChurnCase{"SmallTables", {"-c", "8", "-s", "2"}, 2000, 16}),
                         case_name);

}  // namespace
