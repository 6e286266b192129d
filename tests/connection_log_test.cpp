// The connection log (-v): one line per connection on stderr, written by its
// handler when it ends, with the handler's pid, the peer as the client sees
// its own end, the bytes of the one read and the reply that went out.
// Without -v, stderr stays as it was.
#include "connection_log.h"
#include "net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>
#include <sstream>

using namespace greeting_test;

namespace {

// ---- the line's format, from the handler's notes ----

sockaddr_in6 peer_of(const std::string &address, std::uint16_t port)
{
    sockaddr_storage storage{};
    make_address(address, port, &storage);
    sockaddr_in6 peer{};
    std::memcpy(&peer, &storage, storage.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    return peer;
}

sockaddr_in6 family_only(sa_family_t family)
{
    sockaddr_in6 peer{};
    peer.sin6_family = family;
    return peer;
}

struct FormatCase {
    const char *name;
    sockaddr_in6 peer;
    pid_t pid;
    std::size_t received;
    const char *reply;
    long long ms;
    std::string line;
};

void PrintTo(const FormatCase &c, std::ostream *os) { *os << c.name; }

class LineFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(LineFormat, IsExactlyTheDocumentedLine)
{
    const FormatCase &c = GetParam();
    char buf[connection_line_size];
    std::size_t len = format_connection_line(buf, c.pid, c.peer, c.received, c.reply, c.ms);
    EXPECT_EQ(std::string(buf, len), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LineFormat,
    testing::Values(
        FormatCase{"ipv4", peer_of("127.0.0.1", 50312), 4711, 5, "howdy", 3,
                   "pid=4711 peer=127.0.0.1:50312 received=5 reply=howdy ms=3\n"},
        FormatCase{"ipv6", peer_of("::1", 50312), 4711, 0, "none", 0, "pid=4711 peer=[::1]:50312 received=0 reply=none ms=0\n"},
        // An IPv4 client of a dual-stack socket, shown as the IPv4 peer it is.
        FormatCase{"ipv4_mapped", peer_of("::ffff:192.0.2.7", 1), 2, 200, "lamer", 30001,
                   "pid=2 peer=192.0.2.7:1 received=200 reply=lamer ms=30001\n"},
        FormatCase{"unknown_peer", family_only(0), 9, 0, "none", 1, "pid=9 peer=unknown received=0 reply=none ms=1\n"},
        FormatCase{"local_socket", family_only(AF_UNIX), 9, 5, "howdy", 1, "pid=9 peer=local received=5 reply=howdy ms=1\n"},
        // The longest line: nothing of it is cut.
        FormatCase{"longest", peer_of("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 65535), 2147483647, 200, "howdy",
                   9223372036854775807LL,
                   "pid=2147483647 peer=[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535 received=200 reply=howdy "
                   "ms=9223372036854775807\n"}),
    [](const testing::TestParamInfo<FormatCase> &p) { return std::string(p.param.name); });

// ---- the server's lines ----

const std::regex log_line("pid=([1-9][0-9]*) peer=(\\S+) received=([0-9]+) reply=(howdy|lamer|none) ms=([0-9]+)");

struct LogLine {
    std::string pid, peer, received, reply;
};

// The log lines in a text; false when some line is not one.
bool parse_log(const std::string &text, std::vector<LogLine> *lines)
{
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, log_line))
            return false;
        lines->push_back({m[1], m[2], m[3], m[4]});
    }
    return true;
}

// The pids of the progress lines in a text.
std::set<std::string> progress_pids(const std::string &text)
{
    std::set<std::string> pids;
    for (const std::string &line : lines_of(text))
        if (line.size() > 14 && line.compare(line.size() - 14, 14, " child started") == 0)
            pids.insert(line.substr(0, line.size() - 14));
    return pids;
}

std::string read_greeting(int fd)
{
    std::string got;
    auto end = Clock::now() + 10s;
    char buf[64];
    while (got.size() < welcome.size() && Clock::now() < end) {
        ssize_t n = recv(fd, buf, welcome.size() - got.size(), 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

// What the client does after the greeting.
enum class Then {
    send,        // sends the message, half-closes, reads to the end
    half_close,  // sends nothing and half-closes: the read sees the end
    reset,       // resets the connection: the reply cannot be sent
};

struct ServerCase {
    const char *name;
    std::string listen;      // -b
    std::string connect_to;  // the client's target
    Then then;
    std::string message;
    std::string received;
    std::string reply;
    std::string peer_text;  // how the client's own address shows ("" : as getsockname says)
};

void PrintTo(const ServerCase &c, std::ostream *os) { *os << c.name; }

class ConnectionLog : public testing::TestWithParam<ServerCase> {};

TEST_P(ConnectionLog, OneLineForTheConnectionWhenItsHandlerEnds)
{
    const ServerCase &c = GetParam();
    ServerProcess server({"-v", "-b", c.listen}, Launch{});
    Fd fd = connect_to_address(c.connect_to, server.port);
    ASSERT_TRUE(fd.valid());
    std::string peer = local_end_text(fd.get());
    if (!c.peer_text.empty())
        peer = c.peer_text + peer.substr(peer.rfind(':'));
    ASSERT_EQ(read_greeting(fd.get()), welcome);
    switch (c.then) {
    case Then::send:
        ASSERT_TRUE(send_all(fd.get(), c.message));
        shutdown(fd.get(), SHUT_WR);
        read_until_eof(fd.get(), 10s);
        break;
    case Then::half_close:
        shutdown(fd.get(), SHUT_WR);
        read_until_eof(fd.get(), 10s);
        break;
    case Then::reset:
        set_reset_on_close(fd.get());
        fd.reset();
        break;
    }

    ASSERT_TRUE(eventually([&] { return server.process->err().find('\n') != std::string::npos; }))
        << "no log line";
    std::vector<LogLine> lines;
    ASSERT_TRUE(parse_log(server.process->err(), &lines)) << server.process->err();
    ASSERT_EQ(lines.size(), 1u) << server.process->err();
    EXPECT_EQ(lines[0].peer, peer);
    EXPECT_EQ(lines[0].received, c.received);
    EXPECT_EQ(lines[0].reply, c.reply);
    // The line names the handler that the progress line announced.
    EXPECT_TRUE(eventually([&] { return progress_pids(server.process->out()).count(lines[0].pid) == 1; }))
        << "pid " << lines[0].pid << " not in the progress lines:\n"
        << server.process->out();
    EXPECT_TRUE(server.process->running());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConnectionLog,
    testing::Values(ServerCase{"howdy", "127.0.0.1", "127.0.0.1", Then::send, "hello", "5", "howdy", ""},
                    ServerCase{"lamer", "127.0.0.1", "127.0.0.1", Then::send, "hi there", "8", "lamer", ""},
                    ServerCase{"keyword_behind_a_zero_byte", "127.0.0.1", "127.0.0.1", Then::send,
                               std::string("x\0hello", 7), "7", "lamer", ""},
                    ServerCase{"end_of_stream_without_a_message", "127.0.0.1", "127.0.0.1", Then::half_close, "",
                               "0", "lamer", ""},
                    ServerCase{"reset_before_the_reply", "127.0.0.1", "127.0.0.1", Then::reset, "", "0", "none", ""},
                    ServerCase{"ipv6_peer", "::1", "::1", Then::send, "hello", "5", "howdy", ""},
                    ServerCase{"ipv6_reset", "::1", "::1", Then::reset, "", "0", "none", ""},
                    // An IPv4 client of the dual-stack socket: its IPv4 address.
                    ServerCase{"ipv4_client_of_a_dual_stack_socket", "::", "127.0.0.1", Then::send, "hello", "5",
                               "howdy", "127.0.0.1"}),
    [](const testing::TestParamInfo<ServerCase> &p) { return std::string(p.param.name); });

// Handlers that end together write whole lines: one each, none mixed.
TEST(ConnectionLogUnderLoad, EveryHandlerWritesOneWholeLine)
{
    constexpr int clients = 60;
    ServerProcess server({"-v", "-s", "0"}, Launch{});
    std::vector<std::string> got(clients);
    {
        ThreadGroup threads;
        for (int i = 0; i < clients; ++i)
            threads.start([&, i] { got[static_cast<std::size_t>(i)] = run_exchange(server.port, i % 2 ? "hello" : "no"); });
    }
    for (const std::string &g : got)
        ASSERT_TRUE(g == welcome + howdy || g == welcome + lamer) << g;
    ASSERT_TRUE(eventually([&] {
        const std::string err = server.process->err();
        return std::count(err.begin(), err.end(), '\n') >= clients;
    }));
    ASSERT_TRUE(eventually([&] { return progress_pids(server.process->out()).size() == clients; }));
    std::vector<LogLine> lines;
    ASSERT_TRUE(parse_log(server.process->err(), &lines)) << server.process->err();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(clients));
    std::set<std::string> pids;
    int howdies = 0;
    for (const LogLine &l : lines) {
        pids.insert(l.pid);
        howdies += l.reply == "howdy";
        EXPECT_EQ(l.received, l.reply == "howdy" ? "5" : "2");
    }
    EXPECT_EQ(pids, progress_pids(server.process->out()));
    EXPECT_EQ(howdies, clients / 2);
}

// Without -v, no exchange of any kind writes anything on stderr.
TEST(ConnectionLogOff, NothingOnStderr)
{
    ServerProcess server({"-b", "127.0.0.1"}, Launch{});
    EXPECT_EQ(run_exchange(server.port, "hello", true), welcome + howdy);
    EXPECT_EQ(run_exchange(server.port, "no", true), welcome + lamer);
    EXPECT_EQ(run_exchange(server.port, "", true), welcome + lamer);
    Fd reset = connect_to(server.port);
    ASSERT_EQ(read_greeting(reset.get()), welcome);
    set_reset_on_close(reset.get());
    reset.reset();
    ASSERT_TRUE(eventually([&] { return progress_pids(server.process->out()).size() == 4; }));
    ASSERT_TRUE(eventually([&] { return live_handlers_of_server(server.pid()).empty(); }));
    EXPECT_EQ(server.process->err(), "");
}

}  // namespace
