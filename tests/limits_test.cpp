// Tests of the handler limits: the most handlers alive at once (-c) and per
// peer address (-s). Peers play several loopback addresses (127.0.0.x), so
// that one machine can be a crowd from one address and a client from another.
// Every deadline is a multiple of an exchange measured in the test itself.
#include "net.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <sstream>
#include <thread>

using namespace greeting_test;

namespace {

const std::string server_path = SERVER_PATH;

// All the lines of the text.
int line_feeds(const std::string &text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Exchanges of each test that measure this machine's pace; they show in
// the progress lines.
constexpr int measured = 5;

// The listener's stderr line when it reaches its total limit.
std::string waiting_line(int max)
{
    return server_path + ": " + std::to_string(max) + " handlers running; new connections wait";
}

// The listener's stderr line when an address reaches its own limit.
std::string source_line(const std::string &source, int max)
{
    return server_path + ": " + source + " has " + std::to_string(max) +
           " handlers running; its new connections are closed";
}

// Silent connections from one address, opened in turn.
std::vector<Fd> open_silent(const std::string &source, std::uint16_t port, int count)
{
    std::vector<Fd> fds;
    for (int i = 0; i < count; ++i)
        fds.push_back(connect_from(source, port));
    return fds;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Makes room for `wanted` descriptors in this process; returns how many it
// may open in all.
rlim_t raise_open_file_limit(rlim_t wanted)
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// Thousands of silent connections from one address, with the default
// limits: that address holds at most its 32 handlers, the rest are closed at
// once and cost the listener nothing that stays; a client from another
// address is served all along.
TEST(SourceFlood, OneAddressHoldsItsShareAndOthersAreServed)
{
    constexpr int wanted = 3000, share = 32;
    const int flood = static_cast<int>(std::min<rlim_t>(wanted, raise_open_file_limit(wanted + 256) - 256));
    if (flood < 1000)
        GTEST_SKIP() << "too few descriptors for a flood: " << flood;

    ServerProcess server;
    const auto cycle = handler_cycle_time(server.port, server.pid(), measured);
    int served_from_one = measured;
    ASSERT_TRUE(eventually([&] { return handlers_of_server(server.pid()).empty(); },
                           collection_deadline(cycle, measured)));
    const long rss_before = resident_kib(listener_of(server.pid()));

    std::vector<Fd> crowd;
    crowd.reserve(static_cast<std::size_t>(flood));
    std::atomic<bool> flooding{true};
    std::atomic<int> connect_failures{0};
    const auto flood_start = Clock::now();
    Clock::duration flood_time{};
    std::thread flooder([&] {
        for (int i = 0; i < flood; ++i) {
            crowd.push_back(connect_from("127.0.0.2", server.port));
            connect_failures += !crowd.back().valid();
        }
        flood_time = Clock::now() - flood_start;
        flooding = false;
    });

    // Meanwhile another address is served at once, again and again, and the
    // handlers alive never outnumber the crowd's share and that one client.
    const auto served_deadline = 200 * cycle;
    std::size_t most_alive = 0;
    Clock::duration slowest{};
    int wrong = 0;
    auto serve_one = [&] {
        most_alive = std::max(most_alive, live_handlers_of_server(server.pid()).size());
        auto begun = Clock::now();
        wrong += run_exchange_from("127.0.0.1", server.port, "hello", false, served_deadline) != welcome + howdy;
        slowest = std::max(slowest, Clock::now() - begun);
        ++served_from_one;
    };
    while (flooding.load())
        serve_one();
    flooder.join();
    // One more behind whatever of the crowd is still queued.
    serve_one();
    most_alive = std::max(most_alive, live_handlers_of_server(server.pid()).size());

    EXPECT_EQ(connect_failures.load(), 0);
    EXPECT_EQ(wrong, 0) << "a client from 127.0.0.1 was not served within "
                        << served_deadline.count() << " ms during the flood";
    EXPECT_LE(most_alive, static_cast<std::size_t>(share + 1));

    // The crowd's first 32 got the greeting; every other one was closed.
    auto seen = watch(crowd, collection_deadline(cycle, share));
    EXPECT_EQ(count_seen(seen, Seen::data), share);
    EXPECT_EQ(count_seen(seen, Seen::end), flood - share);
    EXPECT_TRUE(eventually([&] { return handlers_of_server(server.pid()).size() == share; },
                           collection_deadline(cycle, 1)))
        << handlers_of_server(server.pid()).size() << " children while the crowd holds its share";

    // A few reports, not one per closed connection; progress lines only for
    // handlers that were started.
    const std::string err = server.process->err();
    const int reports = count_lines(err, source_line("127.0.0.2", share));
    EXPECT_GE(reports, 1) << err;
    EXPECT_LE(reports, static_cast<int>(seconds(Clock::now() - flood_start)) + 1) << err;
    EXPECT_EQ(line_feeds(err), reports) << err;
    const std::string out = server.process->out();
    EXPECT_EQ(count_progress_lines(out), share + served_from_one);
    EXPECT_EQ(line_feeds(out), share + served_from_one);

    // The crowd leaves: no handler and no zombie stays behind.
    crowd.clear();
    EXPECT_TRUE(eventually([&] { return handlers_of_server(server.pid()).empty(); },
                           collection_deadline(cycle, share)))
        << handlers_of_server(server.pid()).size() << " children left";
    const long rss_after = resident_kib(listener_of(server.pid()));
    EXPECT_LT(rss_after - rss_before, 1024);
    EXPECT_TRUE(server.process->running());
    EXPECT_EQ(run_exchange_from("127.0.0.2", server.port, "hello"), welcome + howdy)
        << "the crowd's address was not served again";

    std::printf("source flood: %d connections from 127.0.0.2 in %.2f s, %d greeted, %d closed at "
                "once; handlers alive at most %zu; listener resident %ld -> %ld KiB; %d clients "
                "from 127.0.0.1 served, slowest in %.1f ms (one exchange measured %lld ms before); "
                "%d stderr reports\n",
                flood, seconds(flood_time), count_seen(seen, Seen::data),
                count_seen(seen, Seen::end), most_alive, rss_before, rss_after, served_from_one - measured,
                millis(slowest), static_cast<long long>(cycle.count()), reports);
}

// Busy peers at one address: eight at a time, each in turns of exchanges,
// never have more than 16 handlers alive (eight serving, eight ending), so
// none is turned away, also when the ended ones end while the listener is
// busy accepting the next.
TEST(SourceLimit, CountsOnlyHandlersAlive)
{
    constexpr int threads = 8, each = 100;
    ServerProcess server;
    std::atomic<int> wrong{0};
    ThreadGroup peers;
    for (int t = 0; t < threads; ++t)
        peers.start([&] {
            for (int i = 0; i < each; ++i)
                wrong += run_exchange_from("127.0.0.2", server.port, "hello") != welcome + howdy;
        });
    peers.join();
    EXPECT_EQ(wrong.load(), 0) << "listener's stderr: " << server.process->err();
    EXPECT_EQ(server.process->err(), "");
}

// With -c 40 and no per-address limit, 100 silent connections hold 40
// handlers; the others and a client from elsewhere wait in the queue,
// neither greeted nor refused, and are served once the silent ones leave.
TEST(TotalLimit, ConnectionsWaitAtTheLimitAndAreServedLater)
{
    constexpr int max = 40, silent_count = 100;
    ServerProcess server({"-c", std::to_string(max), "-s", "0"}, Launch{});
    const auto cycle = handler_cycle_time(server.port, server.pid(), measured);
    const auto quiet_window = 20 * cycle;

    auto silent = open_silent("127.0.0.2", server.port, silent_count);
    ASSERT_TRUE(eventually([&] { return handlers_of_server(server.pid()).size() == max; },
                           collection_deadline(cycle, max)))
        << handlers_of_server(server.pid()).size() << " handlers";
    Fd waiting = connect_from("127.0.0.3", server.port);
    ASSERT_TRUE(waiting.valid());
    ASSERT_TRUE(send_all(waiting.get(), "hello"));

    // The limit holds for a while: about twice the time in which a report
    // that repeats once a second would show twice.
    std::size_t most = 0;
    const auto hold_start = Clock::now();
    while (Clock::now() - hold_start < std::max<Clock::duration>(2500ms, quiet_window)) {
        most = std::max(most, handlers_of_server(server.pid()).size());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(most, static_cast<std::size_t>(max));
    auto seen = watch(silent, quiet_window);
    EXPECT_EQ(count_seen(seen, Seen::data), max);
    EXPECT_EQ(count_seen(seen, Seen::end), 0);
    EXPECT_EQ(count_seen(seen, Seen::nothing), silent_count - max);
    std::vector<Fd> one;
    one.push_back(std::move(waiting));
    EXPECT_EQ(watch(one, quiet_window)[0], Seen::nothing) << "the waiting client got something";
    // A handler alive does not mean that its line is written yet.
    EXPECT_TRUE(eventually([&] { return count_progress_lines(server.process->out()) >= measured + max; },
                           collection_deadline(cycle, max)));
    EXPECT_EQ(count_progress_lines(server.process->out()), measured + max);
    const std::string err = server.process->err();
    EXPECT_EQ(err, waiting_line(max) + "\n");

    // The silent ones leave; the client from elsewhere is served.
    silent.clear();
    bool eof = false;
    std::string got = read_until_eof(one[0].get(), collection_deadline(cycle, silent_count + 1), &eof);
    EXPECT_EQ(got, welcome + howdy);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(eventually([&] { return handlers_of_server(server.pid()).empty(); },
                           collection_deadline(cycle, silent_count)))
        << handlers_of_server(server.pid()).size() << " children left";
    // Every queued connection got a handler, also those closed while they
    // waited; the stretch at the limit was reported once.
    const std::string out = server.process->out();
    EXPECT_EQ(count_progress_lines(out), measured + silent_count + 1);
    EXPECT_EQ(line_feeds(out), measured + silent_count + 1);
    EXPECT_EQ(server.process->err(), waiting_line(max) + "\n");
    EXPECT_TRUE(server.process->running());
    std::printf("total limit: at most %zu handlers for %d silent connections; %d progress lines\n",
                most, silent_count, line_feeds(out));
}

// A second stretch at the limit is reported again, once. Stretches a second
// or less apart count as one, as reports of a shortage come at most once a
// second.
TEST(TotalLimit, EachStretchAtTheLimitIsReportedOnce)
{
    constexpr int max = 3;
    ServerProcess server({"-c", std::to_string(max)}, Launch{});
    const auto cycle = handler_cycle_time(server.port, server.pid(), measured);
    for (int stretch = 1; stretch <= 2; ++stretch) {
        if (stretch > 1)
            std::this_thread::sleep_for(1500ms);
        auto silent = open_silent("127.0.0.2", server.port, max + 1);
        ASSERT_TRUE(eventually([&] { return handlers_of_server(server.pid()).size() == max; },
                               collection_deadline(cycle, max)));
        std::this_thread::sleep_for(std::max<Clock::duration>(1500ms, 20 * cycle));
        EXPECT_EQ(count_lines(server.process->err(), waiting_line(max)), stretch);
        silent.clear();
        ASSERT_TRUE(eventually([&] { return handlers_of_server(server.pid()).empty(); },
                               collection_deadline(cycle, max + 1)));
    }
    EXPECT_EQ(line_feeds(server.process->err()), 2) << server.process->err();
}

// How a handler ends while a client waits for its slot.
struct EndCase {
    const char *name;
    int signal_number;  // 0: its peer closes, so the handler ends by itself
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class HandlerEnd : public testing::TestWithParam<EndCase> {};

// With -c 1, however the one handler ends, the listener, idle in accept,
// collects it within a second: no zombie stays, and the waiting client gets
// the freed slot.
TEST_P(HandlerEnd, SlotFreesAndTheHandlerIsCollected)
{
    ServerProcess server({"-c", "1"}, Launch{});
    const auto cycle = handler_cycle_time(server.port, server.pid(), measured);
    ASSERT_TRUE(eventually([&] { return handlers_of_server(server.pid()).empty(); },
                           collection_deadline(cycle, 1)));

    std::vector<Fd> held;
    held.push_back(connect_from("127.0.0.2", server.port));
    ASSERT_EQ(watch(held, collection_deadline(cycle, 1))[0], Seen::data);
    const auto handlers = handlers_of_server(server.pid());
    ASSERT_EQ(handlers.size(), 1u);
    std::vector<Fd> next;
    next.push_back(connect_from("127.0.0.3", server.port));
    ASSERT_TRUE(send_all(next[0].get(), "hello"));
    EXPECT_EQ(watch(next, 20 * cycle)[0], Seen::nothing) << "served beyond -c 1";

    if (GetParam().signal_number != 0)
        ASSERT_EQ(kill(handlers[0], GetParam().signal_number), 0);
    else
        held.clear();
    bool eof = false;
    EXPECT_EQ(read_until_eof(next[0].get(), collection_deadline(cycle, 1), &eof), welcome + howdy);
    EXPECT_TRUE(eof);
    EXPECT_TRUE(eventually([&] { return handlers_of_server(server.pid()).empty(); },
                           collection_deadline(cycle, 2)))
        << "left: " << handlers_of_server(server.pid()).size() << ", state of the first handler: "
        << process_state(handlers[0]);
    EXPECT_TRUE(server.process->running());
}

INSTANTIATE_TEST_SUITE_P(Table, HandlerEnd, testing::Values(
    EndCase{"peer_closes", 0},
    EndCase{"killed", SIGKILL},
    EndCase{"terminated", SIGTERM}),
    [](const testing::TestParamInfo<EndCase> &p) { return p.param.name; });

// What a connection beyond the held ones meets.
enum class Next {
    served,
    waits,
    closed
};

struct AcceptedCase {
    const char *name;
    std::vector<std::string> options;
    int held;   // silent connections from one address that get a handler
    Next next;  // what one more from that address meets
};
void PrintTo(const AcceptedCase &c, std::ostream *os) { *os << c.name; }

class ServerAccepts : public testing::TestWithParam<AcceptedCase> {};

// The options in any order; a per-address limit above the total one acts as
// the total one.
TEST_P(ServerAccepts, OptionsSetTheLimits)
{
    const AcceptedCase &c = GetParam();
    ServerProcess server(c.options, Launch{});
    const auto cycle = handler_cycle_time(server.port, server.pid(), measured);

    auto held = open_silent("127.0.0.2", server.port, c.held);
    auto seen = watch(held, collection_deadline(cycle, c.held));
    ASSERT_EQ(count_seen(seen, Seen::data), c.held);
    std::vector<Fd> next;
    next.push_back(connect_from("127.0.0.2", server.port));
    ASSERT_TRUE(send_all(next[0].get(), "hello"));
    bool eof = false;
    switch (c.next) {
    case Next::served:
        EXPECT_EQ(read_until_eof(next[0].get(), collection_deadline(cycle, 1), &eof), welcome + howdy);
        EXPECT_TRUE(eof);
        break;
    case Next::closed:
        EXPECT_EQ(read_until_eof(next[0].get(), collection_deadline(cycle, 1), &eof), "");
        EXPECT_TRUE(eof);
        break;
    case Next::waits:
        EXPECT_EQ(watch(next, 20 * cycle)[0], Seen::nothing);
        held.clear();
        EXPECT_EQ(read_until_eof(next[0].get(), collection_deadline(cycle, c.held + 1), &eof),
                  welcome + howdy);
        EXPECT_TRUE(eof);
        break;
    }
    // The last handler may have served its client before the listener
    // wrote its line.
    const int lines = measured + c.held + (c.next == Next::closed ? 0 : 1);
    EXPECT_TRUE(eventually([&] { return count_progress_lines(server.process->out()) >= lines; },
                           collection_deadline(cycle, 1)));
    EXPECT_EQ(count_progress_lines(server.process->out()), lines);
}

INSTANTIATE_TEST_SUITE_P(Table, ServerAccepts, testing::Values(
    AcceptedCase{"one_handler_no_address_limit", {"-c", "1", "-s", "0"}, 1, Next::waits},
    AcceptedCase{"address_limit_above_total", {"-s", "100", "-c", "10"}, 10, Next::waits},
    AcceptedCase{"address_limit_below_total", {"-c", "10", "-s", "3"}, 3, Next::closed},
    AcceptedCase{"address_limit_alone", {"-s", "2"}, 2, Next::closed},
    AcceptedCase{"total_limit_alone", {"-c", "2"}, 2, Next::waits},
    AcceptedCase{"largest_values", {"-c", "65535", "-s", "65535"}, 3, Next::served}),
    [](const testing::TestParamInfo<AcceptedCase> &p) { return p.param.name; });

// A burst that is all in the queue when the listener wakes (it is held
// stopped while the clients connect and send their message): the listener
// takes many connections at each wake-up, and the limits hold within it.
// A sampler counts the handlers all along: every process (zombies
// included) against the total limit; against a source's limit, those that
// still hold their connection, since a handler that has served no longer
// counts for its source though its process takes a moment to end. A row:
// the options, the clients, the most at once, whether each client must be
// served (with a per-source limit, a client whose source is full is closed
// without a byte instead), and which count the limit holds.
struct BurstCase {
    const char *name;
    std::vector<std::string> options;
    int clients;
    std::size_t most_at_once;
    bool all_served;
    bool per_source;
};

// The server's handlers that are alive and hold a connection.
std::size_t handlers_serving(pid_t server)
{
    std::size_t serving = 0;
    for (pid_t handler : live_handlers_of_server(server)) {
        for (const auto &[fd, link] : descriptors_of(handler)) {
            if (fd > 2 && link.rfind("socket:", 0) == 0) {
                ++serving;
                break;
            }
        }
    }
    return serving;
}
void PrintTo(const BurstCase &c, std::ostream *os) { *os << c.name; }

class QueuedBurst : public testing::TestWithParam<BurstCase> {};

TEST_P(QueuedBurst, TakenTogetherWithinTheLimits)
{
    const BurstCase &c = GetParam();
    ServerProcess server(c.options, launch_of({}));
    const auto cycle = handler_cycle_time(server.port, server.pid(), measured);
    // The whole burst, each exchange given ten cycles.
    const auto deadline = collection_deadline(cycle, c.clients);
    ASSERT_EQ(::kill(listener_of(server.pid()), SIGSTOP), 0);
    std::vector<Fd> clients;
    for (int i = 0; i < c.clients; ++i) {
        clients.push_back(connect_to(server.port));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_TRUE(send_all(clients.back().get(), "hello"));
    }
    std::atomic<bool> done{false};
    std::atomic<std::size_t> most{0};
    std::thread sampler([&] {
        while (!done) {
            most = std::max(most.load(), c.per_source ? handlers_serving(server.pid())
                                                      : handlers_of_server(server.pid()).size());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ASSERT_EQ(::kill(listener_of(server.pid()), SIGCONT), 0);
    int served = 0;
    int closed = 0;
    for (auto &client : clients) {
        std::string got = read_until_eof(client.get(), deadline);
        served += got == welcome + howdy;
        closed += got.empty();
    }
    done = true;
    sampler.join();
    EXPECT_EQ(served + closed, c.clients) << "a client got part of an exchange";
    if (c.all_served)
        EXPECT_EQ(served, c.clients);
    else
        EXPECT_GE(served, static_cast<int>(c.most_at_once));
    EXPECT_LE(most.load(), c.most_at_once);
    // One whole line for each handler, each pid once.
    EXPECT_TRUE(eventually([&] { return line_feeds(server.process->out()) >= measured + served; }, deadline));
    std::vector<std::string> lines = lines_of(server.process->out());
    std::set<std::string> pids;
    for (const std::string &line : lines) {
        EXPECT_TRUE(is_progress_line(line)) << "[" << line << "]";
        pids.insert(line.substr(0, line.find(' ')));
    }
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(measured + served));
    EXPECT_EQ(pids.size(), lines.size()) << "a pid twice";
    EXPECT_TRUE(server.process->running());
}

// More than one wake-up takes (64) in the first row; the total limit in the
// second ends a wake-up's turn; the source's limit in the third.
INSTANTIATE_TEST_SUITE_P(Table, QueuedBurst, testing::Values(
    BurstCase{"no_limit_reached", {"-s", "0"}, 300, 300, true, false},
    BurstCase{"total_limit", {"-c", "4", "-s", "0"}, 200, 4, true, false},
    BurstCase{"source_limit", {"-s", "3"}, 200, 3, false, true}),
    [](const testing::TestParamInfo<BurstCase> &p) { return std::string(p.param.name); });

}  // namespace
