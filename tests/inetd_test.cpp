// Inetd mode (-i): the server serves the one connection open on its
// standard input and output, writes no progress line, and ends with 0 once
// its reply has gone out (255 when it could not be sent), so that a
// super-server logs no failure for a served exchange. Driven directly with accepted sockets and socket pairs,
// and under systemd-socket-activate --inetd, as a super-server runs it.
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

using namespace greeting_test;

namespace {

const std::string server_path = SERVER_PATH;

using Connection = AcceptedConnection;

// The server with -i and the options, the descriptor on its stdin and
// stdout, and stderr captured.
std::unique_ptr<Process> start_inetd(int fd, std::vector<std::string> options = {"-i", "-v"})
{
    Launch launch = launch_of({SERVER_PATH});
    launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    launch.in = Stream::given;
    launch.in_fd = fd;
    launch.out = Stream::given;
    launch.out_fd = fd;
    return std::make_unique<Process>(launch);
}

std::string log_line_for(pid_t pid, const std::string &peer, const std::string &received, const std::string &reply)
{
    return "pid=" + std::to_string(pid) + " peer=" + peer + " received=" + received + " reply=" + reply + " ms=";
}

// One exchange over an accepted TCP connection of each family: the client
// gets exactly the exchange and the end of the stream, the server ends with
// 0 and logs the client's own address.
TEST(Inetd, ServesTheAcceptedConnectionAndEndsWith0)
{
    for (const std::string address : {"127.0.0.1", "::1"}) {
        Connection c = accepted_connection(address);
        ASSERT_TRUE(c.accepted.valid()) << address;
        auto server = start_inetd(c.accepted.get());
        c.accepted.reset();  // the server's copies are the only ones
        ASSERT_TRUE(send_all(c.client.get(), "hello"));
        bool eof = false;
        EXPECT_EQ(read_until_eof(c.client.get(), 10s, &eof), welcome + howdy) << address;
        EXPECT_TRUE(eof) << address;
        auto status = server->wait_for(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(exit_code(*status), 0);
        std::string err = server->err();
        EXPECT_EQ(err.rfind(log_line_for(server->pid(), local_end_text(c.client.get()), "5", "howdy"), 0), 0u)
            << err;
        EXPECT_TRUE(std::regex_match(err, std::regex("[^\n]* ms=[0-9]+\n"))) << err;
    }
}

// Without -v, nothing on stderr; a lamer exchange; the end of the stream
// comes when the handler closes, though stdout held the connection too.
TEST(Inetd, WithoutLogOverASocketPair)
{
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Fd ours(pair[0]), theirs(pair[1]);
    auto server = start_inetd(theirs.get(), {"-i"});
    theirs.reset();
    ASSERT_TRUE(send_all(ours.get(), "hi"));
    bool eof = false;
    EXPECT_EQ(read_until_eof(ours.get(), 10s, &eof), welcome + lamer);
    EXPECT_TRUE(eof);
    auto status = server->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 0);
    EXPECT_EQ(server->err(), "");
}

// Standard error on the connection too, as inetd and xinetd pass it: with
// -v the client still gets exactly the exchange and the end of the stream
// (the line goes to the system log, never to the client), and the server
// ends with 0. Where /dev/log takes nothing, the line is dropped.
TEST(Inetd, StderrOnTheConnectionCarriesNothingOfTheLog)
{
    Connection c = accepted_connection("127.0.0.1");
    ASSERT_TRUE(c.accepted.valid());
    Launch launch = launch_of({SERVER_PATH, "-i", "-v"});
    launch.in = launch.out = launch.err = Stream::given;
    launch.in_fd = launch.out_fd = launch.err_fd = c.accepted.get();
    auto server = std::make_unique<Process>(launch);
    c.accepted.reset();
    ASSERT_TRUE(send_all(c.client.get(), "hello"));
    bool eof = false;
    EXPECT_EQ(read_until_eof(c.client.get(), 10s, &eof), welcome + howdy);
    EXPECT_TRUE(eof);
    auto status = server->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 0);
}

// A client that resets the connection: the reply cannot be sent, and the
// log says so instead of the handler ending unseen.
TEST(Inetd, ResetConnectionIsLoggedWithNoReply)
{
    Connection c = accepted_connection("127.0.0.1");
    ASSERT_TRUE(c.accepted.valid());
    std::string peer = local_end_text(c.client.get());
    auto server = start_inetd(c.accepted.get());
    c.accepted.reset();
    char buf[18];
    ASSERT_EQ(recv(c.client.get(), buf, sizeof buf, MSG_WAITALL), 18);
    set_reset_on_close(c.client.get());
    c.client.reset();
    auto status = server->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 255);
    EXPECT_EQ(server->err().rfind(log_line_for(server->pid(), peer, "0", "none"), 0), 0u) << server->err();
}

// A connection passed in non-blocking mode waits for the message, as a
// blocking one does, instead of taking the empty read for an empty message.
// The message goes out once the server is waiting for it.
TEST(Inetd, NonBlockingConnectionWaitsForTheMessage)
{
    Connection c = accepted_connection("127.0.0.1", SOCK_NONBLOCK);
    ASSERT_TRUE(c.accepted.valid());
    auto server = start_inetd(c.accepted.get(), {"-i"});
    c.accepted.reset();
    std::vector<Fd> client;
    client.push_back(std::move(c.client));
    ASSERT_EQ(watch(client, 10s)[0], Seen::data);
    ASSERT_TRUE(eventually([&] { return process_state(server->pid()) == 'S'; }));
    ASSERT_TRUE(send_all(client[0].get(), "hello"));
    EXPECT_EQ(read_until_eof(client[0].get(), 10s), howdy);
    auto status = server->wait_for(10s);
    ASSERT_TRUE(status.has_value());
}

// Standard input that is not a connection: one line, status 255.
struct NotAConnection {
    const char *name;
    int domain;  // a socket of this kind, or 0 for a regular file
    int type;
    bool listening;
    std::string complaint;
};

void PrintTo(const NotAConnection &c, std::ostream *os) { *os << c.name; }

class InetdRefusesStdin : public testing::TestWithParam<NotAConnection> {};

TEST_P(InetdRefusesStdin, OneLineAndStatus255)
{
    const NotAConnection &c = GetParam();
    Fd fd;
    if (c.domain == 0) {
        fd.reset(open("/dev/null", O_RDWR | O_CLOEXEC));
    } else {
        fd.reset(socket(c.domain, c.type | SOCK_CLOEXEC, 0));
        if (c.listening) {
            sockaddr_storage where{};
            socklen_t len = make_address("127.0.0.1", 0, &where);
            ASSERT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&where), len), 0);
            ASSERT_EQ(listen(fd.get(), 1), 0);
        }
    }
    ASSERT_TRUE(fd.valid());
    Launch launch = launch_of({SERVER_PATH, "-i"});
    launch.in = Stream::given;
    launch.in_fd = fd.get();
    Finished run = run_to_end(launch);
    EXPECT_EQ(exit_code(run.status), 255);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, server_path + ": standard input " + c.complaint + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, InetdRefusesStdin,
    testing::Values(
        NotAConnection{"dev_null", 0, 0, false,
                       "is not a socket: -i serves a connection that a super-server (inetd, systemd's Accept=yes) "
                       "has accepted and passed on standard input"},
        NotAConnection{"listening_socket", AF_INET, SOCK_STREAM, true,
                       "is a listening socket, not a connection: use Accept=yes (inetd: nowait), or run the "
                       "server without -i on that socket"},
        NotAConnection{"udp_socket", AF_INET, SOCK_DGRAM, false, "is not a stream (TCP) connection"},
        NotAConnection{"unconnected_tcp_socket", AF_INET, SOCK_STREAM, false,
                       "is a socket that is not connected to a peer: -i serves a connection that a "
                       "super-server has accepted"}),
    [](const testing::TestParamInfo<NotAConnection> &p) { return std::string(p.param.name); });

// As a super-server runs it: systemd-socket-activate accepts each
// connection and starts "server -i -v" on it. Two clients in turn are each
// served by a process of their own, logged on the activator's stderr.
TEST(InetdUnderSocketActivate, EachConnectionGetsItsOwnServer)
{
    REQUIRE_PROGRAM(activate, "systemd-socket-activate", "systemd", false);
    std::uint16_t port = unused_port();
    Launch launch = launch_of({activate, "--inetd", "-a", "-l", "127.0.0.1:" + std::to_string(port), SERVER_PATH, "-i", "-v"});
    Process activator(launch);
    ASSERT_TRUE(eventually([&] { return is_listening(port) || !activator.running(); }, 10s, 2ms))
        << activator.err();
    ASSERT_TRUE(activator.running()) << activator.err();

    std::vector<std::string> peers;
    for (const std::string message : {"hello", "nope"}) {
        Fd fd = connect_to(port);
        ASSERT_TRUE(fd.valid());
        peers.push_back(local_end_text(fd.get()));
        ASSERT_TRUE(send_all(fd.get(), message));
        bool eof = false;
        EXPECT_EQ(read_until_eof(fd.get(), 10s, &eof), welcome + (message == "hello" ? howdy : lamer));
        EXPECT_TRUE(eof);
    }
    const std::regex line("pid=([1-9][0-9]*) peer=(\\S+) received=([0-9]+) reply=(howdy|lamer|none) ms=[0-9]+");
    auto log_lines = [&] {
        std::vector<std::smatch> found;
        std::string err = activator.err();
        for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
            found.push_back(*it);
        return found;
    };
    ASSERT_TRUE(eventually([&] { return log_lines().size() == 2; })) << activator.err();
    std::string err = activator.err();
    std::vector<std::string> seen;
    for (std::sregex_iterator it(err.begin(), err.end(), line), end; it != end; ++it)
        seen.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[3].str() + " " + (*it)[4].str());
    ASSERT_EQ(seen.size(), 2u);
    std::string first_pid = seen[0].substr(0, seen[0].find(' '));
    std::string second_pid = seen[1].substr(0, seen[1].find(' '));
    EXPECT_NE(first_pid, second_pid);
    EXPECT_EQ(seen[0].substr(first_pid.size()), " " + peers[0] + " 5 howdy");
    EXPECT_EQ(seen[1].substr(second_pid.size()), " " + peers[1] + " 4 lamer");
}

}  // namespace
