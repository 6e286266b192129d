// Black-box tests of the greeting server: the real binary on a free loopback
// port, spoken to over raw sockets.
#include "info.h"
#include "net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <regex>
#include <set>
#include <sstream>

using namespace greeting_test;

namespace {

// One server for the whole suite: the reply cases do not disturb each other.
class Server : public SharedServer<testing::Test> {};

struct ReplyCase {
    const char *name;
    std::string message;
    std::string reply;
    bool half_close = false;
};

void PrintTo(const ReplyCase &c, std::ostream *os) { *os << c.name; }

std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int v : values)
        s.push_back(static_cast<char>(v));
    return s;
}

class Replies : public Server, public testing::WithParamInterface<ReplyCase> {};

// The whole message goes out before the greeting is read, so the one read of
// the handler finds all of it (up to its limit) already there.
TEST_P(Replies, GreetingThenReplyThenEndOfStream)
{
    const ReplyCase &c = GetParam();
    EXPECT_EQ(run_exchange(port(), c.message, c.half_close), welcome + c.reply);
}

INSTANTIATE_TEST_SUITE_P(Table, Replies, testing::Values(
    ReplyCase{"keyword_alone", "hello", howdy},
    ReplyCase{"keyword_at_start", "hello there", howdy},
    ReplyCase{"keyword_in_middle", "well hello there", howdy},
    ReplyCase{"keyword_at_end", "oh, hello", howdy},
    ReplyCase{"keyword_twice", "hellohello", howdy},
    ReplyCase{"capital_first", "Hello", lamer},
    ReplyCase{"all_capitals", "HELLO", lamer},
    ReplyCase{"capital_last", "hellO", lamer},
    ReplyCase{"first_four_letters", "hell", lamer},
    ReplyCase{"blank_inside", "hel lo", lamer},
    ReplyCase{"no_keyword", "good day", lamer},
    ReplyCase{"keyword_after_zero_byte", std::string("hi\0hello", 8), lamer},
    ReplyCase{"keyword_before_zero_byte", std::string("hello\0x", 7), howdy},
    ReplyCase{"keyword_ends_at_byte_200", std::string(195, 'x') + "hello" + std::string(100, 'y'), howdy},
    ReplyCase{"keyword_ends_at_byte_201", std::string(196, 'x') + "hello" + std::string(100, 'y'), lamer},
    ReplyCase{"binary_without_keyword", bytes({0xff, 0x01, 0x80, 0x7f, 0x0a, 0x0d, 0xfe}), lamer},
    ReplyCase{"binary_around_keyword", bytes({0xff, 0x01, 0x80}) + "hello" + bytes({0xfe, 0x0a}), howdy},
    ReplyCase{"percent_signs", "%s%n%x hello %d", howdy},
    ReplyCase{"half_close_without_message", "", lamer, true},
    ReplyCase{"half_close_after_keyword", "hello", howdy, true}),
    [](const testing::TestParamInfo<ReplyCase> &p) { return p.param.name; });

// Reads exactly n bytes, or what came before the deadline.
std::string read_exactly(int fd, std::size_t n, std::chrono::milliseconds deadline = 10s)
{
    std::string got;
    auto end = Clock::now() + deadline;
    while (got.size() < n && Clock::now() < end) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) != 1)
            continue;
        char buf[256];
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

bool nothing_pending(int fd, int wait_ms = 100)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, wait_ms) == 0;
}

struct WireCase {
    const char *message;
    std::string reply;
};

void PrintTo(const WireCase &c, std::ostream *os) { *os << c.message; }

class WireBytes : public Server, public testing::WithParamInterface<WireCase> {};

// The greeting comes unasked and alone: 18 bytes, no zero byte behind them.
// The reply follows the message and the stream then ends.
TEST_P(WireBytes, ExactTextsWithoutTerminatingZero)
{
    Fd fd = connect_to(port());
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(read_exactly(fd.get(), welcome.size()), welcome);
    EXPECT_TRUE(nothing_pending(fd.get())) << "bytes behind the greeting";
    ASSERT_TRUE(send_all(fd.get(), GetParam().message));
    bool eof = false;
    EXPECT_EQ(read_until_eof(fd.get(), 10s, &eof), GetParam().reply);
    EXPECT_TRUE(eof);
}

// The case's name: the message and the reply it gets, hello_gets_howdy.
std::string wire_case_name(const testing::TestParamInfo<WireCase> &p)
{
    return std::string(p.param.message) + (p.param.reply == howdy ? "_gets_howdy" : "_gets_lamer");
}

INSTANTIATE_TEST_SUITE_P(Table, WireBytes,
                         testing::Values(WireCase{"hello", howdy}, WireCase{"nope", lamer}),
                         wire_case_name);

// The handler reads once: the rest of a keyword that comes after the reply
// is never looked at.
TEST_F(Server, KeywordSplitAcrossTwoSendsIsNotSeen)
{
    Fd fd = connect_to(port());
    ASSERT_TRUE(fd.valid());
    EXPECT_EQ(read_exactly(fd.get(), welcome.size()), welcome);
    ASSERT_TRUE(send_all(fd.get(), "hel"));
    EXPECT_EQ(read_exactly(fd.get(), lamer.size()), lamer);
    send_all(fd.get(), "lo");
    EXPECT_EQ(read_until_eof(fd.get(), 10s), "");
}

// A peer that stays silent holds only its own handler process.
TEST_F(Server, SilentClientHoldsUpNobody)
{
    Fd silent = connect_to(port());
    ASSERT_TRUE(silent.valid());
    EXPECT_EQ(read_exactly(silent.get(), welcome.size()), welcome);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run_exchange(port(), "hello", false, 5s), welcome + howdy);
    EXPECT_TRUE(nothing_pending(silent.get(), 50)) << "the silent client got a reply";
}

// Clients in turn each get a handler process of their own and exactly one
// progress line, written at once and never again by a handler that exits,
// even though stdout is a pipe.
TEST(ServerProgress, OneLinePerConnectionThroughAPipe)
{
    ServerProcess server(Stream::pipe);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
    ASSERT_TRUE(eventually([&] { return handlers_of_server(server.pid()).empty(); }))
        << "handler processes did not end";
    std::string lines = read_until_eof(server.process->out_pipe(), 300ms);

    std::istringstream in(lines);
    std::string line;
    std::set<std::string> pids;
    int count = 0;
    const std::regex progress("([1-9][0-9]*) child started");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, progress)) << "unexpected line: " << line;
        pids.insert(m[1]);
        ++count;
    }
    EXPECT_EQ(count, 3) << lines;
    EXPECT_EQ(pids.size(), 3u) << lines;
    EXPECT_EQ(lines.back(), '\n');
}

// Progress lines that cannot be written are dropped; serving goes on.
TEST(ServerProgress, ClosedStdoutDoesNotStopService)
{
    ServerProcess server(Stream::closed);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
    EXPECT_TRUE(server.process->running());
    EXPECT_EQ(server.process->err(), "");
}

// --help, -h and --version as the first argument: the answer on stdout and
// status 0, whatever follows; with stdout unwritable, a complaint on stderr
// and status 255 instead of a silent loss.
class ServerInfo : public testing::TestWithParam<InfoCase> {};

TEST_P(ServerInfo, OnStdoutWithStatus0)
{
    const std::string me = SERVER_PATH;
    expect_info_answer(me, "server", GetParam(), server_usage(me),
                       {"  -b ADDRESS", "  -c MAX", "  -s MAX_PER_SOURCE", "  -p ADDRESS[/PREFIX]", "  -r", "  -v", "  -i", "  PORT",
                        "  -h, --help", "  --version"});
}

INSTANTIATE_TEST_SUITE_P(Table, ServerInfo, testing::Values(
    InfoCase{"long_help", {"--help"}, false},
    InfoCase{"short_help", {"-h"}, false},
    InfoCase{"help_before_a_port", {"--help", "8080"}, false},
    InfoCase{"help_before_a_wrong_command_line", {"-h", "-x", "1", "2"}, false},
    InfoCase{"version", {"--version"}, true},
    InfoCase{"help_to_a_full_disk", {"--help"}, false, true},
    InfoCase{"version_to_a_full_disk", {"--version"}, true, true}),
    [](const testing::TestParamInfo<InfoCase> &p) { return p.param.name; });

// A second server on a held port fails at bind and leaves the first serving.
TEST(ServerStart, SecondServerOnAHeldPortFailsAtBind)
{
    ServerProcess first;
    Finished second = run_to_end(launch_of({SERVER_PATH, std::to_string(first.port)}));
    EXPECT_EQ(exit_code(second.status), 255);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, "bind: Address already in use\n" + std::string(SERVER_PATH) +
                              ": cannot listen on 0.0.0.0:" + std::to_string(first.port) +
                              ": another server holds it, or the connections of one that stopped less "
                              "than a minute ago do; wait, choose another port, start every server on "
                              "it with -r, or run the server socket-activated, which restarts without "
                              "that wait\n");
    EXPECT_EQ(run_exchange(first.port, "hello"), welcome + howdy);
}

// A handler that is still waiting must not keep the listening socket open
// after the listener is gone: new clients are then refused, not queued.
TEST(ServerStop, WaitingHandlerDoesNotKeepThePortOpen)
{
    ServerProcess server;
    Fd waiting = connect_to(server.port);
    ASSERT_TRUE(waiting.valid());
    ASSERT_EQ(read_exactly(waiting.get(), welcome.size()), welcome);
    server.process->stop(SIGTERM);
    EXPECT_FALSE(connect_to(server.port).valid()) << "a client connected to a stopped server";
    // The handler still finishes its own exchange.
    ASSERT_TRUE(send_all(waiting.get(), "hello"));
    EXPECT_EQ(read_until_eof(waiting.get(), 10s), howdy);
}

// After some hundreds of exchanges the listener holds the descriptors it
// started with, and no ended handler process is left behind.
TEST(ServerHealth, NoDescriptorOrZombieLeftAfterManyExchanges)
{
    ServerProcess server;
    const auto cycle = handler_cycle_time(server.port, server.pid());
    int before = open_descriptors(listener_of(server.pid()));
    std::atomic<int> wrong{0};
    ThreadGroup peers;
    for (int t = 0; t < 4; ++t)
        peers.start([&, t] {
            for (int i = 0; i < 75; ++i) {
                bool keyword = (i + t) % 2 == 0;
                std::string got = run_exchange(server.port, keyword ? "hello" : "bye");
                if (got != welcome + (keyword ? howdy : lamer))
                    ++wrong;
            }
        });
    peers.join();
    EXPECT_EQ(wrong.load(), 0) << "listener's stderr: " << server.process->err();
    // A handler's FIN ends the client's exchange while the listener may not
    // yet have closed its copy of the connection, a moment after the fork.
    EXPECT_TRUE(eventually([&] { return open_descriptors(listener_of(server.pid())) == before; }))
        << open_descriptors(listener_of(server.pid())) << " descriptors open, " << before << " before";
    EXPECT_TRUE(eventually([&] { return handlers_of_server(server.pid()).empty(); },
                           collection_deadline(cycle, 4)))
        << handlers_of_server(server.pid()).size() << " children left";
    EXPECT_TRUE(server.process->running());
}

// A burst far beyond a small listen queue: every client is still served.
// The clients come from eight addresses, 16 from each, within the default
// limit of handlers per address.
TEST(ServerLoad, BurstOfSimultaneousClientsAllServed)
{
    ServerProcess server;
    constexpr int clients = 128, addresses = 8;
    std::atomic<int> ready{0}, served{0};
    ThreadGroup peers;
    for (int i = 0; i < clients; ++i)
        peers.start([&, i] {
            const std::string source = "127.0.0." + std::to_string(10 + i % addresses);
            ++ready;
            while (ready.load() < clients)
                std::this_thread::yield();
            if (run_exchange_from(source, server.port, "hello", false, 60s) == welcome + howdy)
                ++served;
        });
    peers.join();
    EXPECT_EQ(served.load(), clients);
}

}  // namespace
