// A restart on the same port after many served connections. Each one leaves
// a TIME_WAIT entry on the server's port (the handler closes first), which
// refuses a new server for about a minute, unless both servers set address
// reuse (-r).
#include "net.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <sstream>

using namespace greeting_test;

namespace {

// The TIME_WAIT entries whose local port is the port.
int time_wait_entries(std::uint16_t port)
{
    Finished ss = run_to_end(launch_of({"/usr/bin/ss", "-tanH", "state", "time-wait", "sport = :" + std::to_string(port)}));
    std::istringstream lines(ss.out);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        n += !line.empty();
    return n;
}

// Serves `count` exchanges, eight at a time; returns how many were right.
int serve_exchanges(std::uint16_t port, int count)
{
    std::atomic<int> next{0}, right{0};
    ThreadGroup threads;
    for (int t = 0; t < 8; ++t)
        threads.start([&] {
            while (next.fetch_add(1) < count)
                right += run_exchange(port, "hello") == exchanged;
        });
    threads.join();
    return right.load();
}

TEST(Restart, WithReuseAfterAThousandExchanges)
{
    constexpr int exchanges = 1000;
    auto old_server = std::make_unique<ServerProcess>(std::vector<std::string>{"-r"}, Launch{});
    const std::uint16_t port = old_server->port;
    ASSERT_EQ(serve_exchanges(port, exchanges), exchanges);
    old_server->process->stop(SIGTERM);
    old_server.reset();
    const auto stopped = Clock::now();
    const int waiting = time_wait_entries(port);

    // Without -r the new server is refused while the entries last.
    Finished plain = run_to_end(launch_of({SERVER_PATH, std::to_string(port)}));
    if (waiting > 0) {
        EXPECT_EQ(exit_code(plain.status), 255);
        EXPECT_EQ(plain.err.substr(0, plain.err.find('\n') + 1), "bind: Address already in use\n") << plain.err;
    } else {
        std::printf("restart: no TIME_WAIT entry left on port %u; the refusal without -r is not shown\n", port);
    }

    // With -r it binds at once and serves.
    const auto launched = Clock::now();
    Process restarted(launch_of({SERVER_PATH, "-r", std::to_string(port)}));
    ASSERT_TRUE(eventually([&] { return is_listening(port) || !restarted.running(); }, 10s, 1ms));
    const auto listening = Clock::now();
    ASSERT_TRUE(restarted.running()) << restarted.err();
    EXPECT_EQ(run_exchange(port, "hello"), exchanged);
    EXPECT_EQ(restarted.err(), "");
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::printf("restart with -r after %d exchanges: %d TIME_WAIT entries on port %u; without -r: status %d; "
                "with -r listening %.1f ms after its start, %.1f ms after the old server ended\n",
                exchanges, waiting, port, exit_code(plain.status), ms(listening - launched), ms(listening - stopped));
}

}  // namespace
