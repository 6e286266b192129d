// How a connection ends: the reply always arrives, and the stream ends with
// a FIN behind it, never a reset of the server's own, whatever the client
// sent beyond the one read of 200 bytes and however it acknowledges. Then
// the clients at the edges of the lingering close: one that streams without
// end or trickles is cut off at the bound, one that keeps its connection
// open after the reply frees its place at once.
#include "net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

using namespace greeting_test;

namespace {

// A message of size bytes that holds the keyword in its first 200 bytes
// when it has room for it.
std::string message_of(std::size_t size)
{
    std::string text(size, 'x');
    if (size >= 5)
        text.replace(0, 5, "hello");
    return text;
}

std::string reply_to(const std::string &message)
{
    return message.substr(0, 200).find("hello") != std::string::npos ? howdy : lamer;
}

// How the stream ended, as the client saw it.
struct Ending {
    std::string bytes;
    bool fin = false;    // read returned 0: the server's FIN
    bool reset = false;  // a read failed with a reset, or the socket was reset after the FIN
};

// Reads until the end of the stream (or the deadline), then looks at the
// connection as it stands: a reset that came after the FIN leaves its error
// behind, and its state at CLOSE, where a clean end leaves CLOSE_WAIT until
// the client closes. (A client that half-closed first is in TIME_WAIT by
// then, which the socket shows as CLOSE too: there, only the error tells.)
Ending read_to_the_end(int fd, bool half_closed = false, std::chrono::milliseconds deadline = 20s)
{
    Ending e;
    bool ended = false;
    int read_error = 0;
    e.bytes = read_until_eof(fd, deadline, &ended, &read_error);
    if (!ended || read_error != 0) {
        e.reset = read_error == ECONNRESET;
        return e;
    }
    e.fin = true;
    int error = 0;
    socklen_t error_len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &error_len) == 0 && error == ECONNRESET)
        e.reset = true;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (!half_closed && getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_state == TCP_CLOSE)
        e.reset = true;
    return e;
}

// Delayed acknowledgements, as many client stacks have them: the greeting
// is then not acknowledged before the message goes out.
void delay_acks(int fd)
{
    int off = 0;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
}

struct SizeCase {
    std::string name;
    std::size_t size;
    bool at_once;       // sent right after connect, before the greeting is read
    bool delayed_acks;  // TCP_QUICKACK off right after connect
    bool inetd;         // served by server -i on an accepted connection
};

void PrintTo(const SizeCase &c, std::ostream *os) { *os << c.name; }

std::vector<SizeCase> size_cases()
{
    std::vector<SizeCase> cases;
    const std::pair<const char *, std::size_t> sizes[] = {{"0", 0}, {"1", 1}, {"199", 199}, {"200", 200}, {"201", 201}, {"4k", 4096}, {"64k", 65536}};
    for (auto [size_name, size] : sizes)
        for (bool at_once : {true, false})
            for (bool delayed : {true, false})
                cases.push_back({std::string(size_name) + (at_once ? "_at_once" : "_after_greeting") +
                                     (delayed ? "_delayed_acks" : ""),
                                 size, at_once, delayed, false});
    for (auto [size_name, size] : {std::pair<const char *, std::size_t>{"1", 1}, {"201", 201}, {"64k", 65536}})
        cases.push_back({std::string("inetd_") + size_name + "_at_once_delayed_acks", size, true, true, true});
    return cases;
}

class StreamEnd : public SharedServer<testing::TestWithParam<SizeCase>, Stream::null> {};

// The reply arrives and the stream ends with a FIN, never a reset. An empty
// message is an end of stream right away (the client half-closes), since a
// client that sends nothing and waits would wait out the receive limit.
TEST_P(StreamEnd, ReplyArrivesAndTheStreamEndsWithAFin)
{
    const SizeCase &c = GetParam();
    std::string message = message_of(c.size);
    Fd client;
    Fd accepted;
    std::unique_ptr<Process> inetd;
    if (c.inetd) {
        AcceptedConnection pair = accepted_connection("127.0.0.1");
        ASSERT_TRUE(pair.accepted.valid());
        client = std::move(pair.client);
        Launch launch = launch_of({SERVER_PATH, "-i"});
        launch.in = launch.out = Stream::given;
        launch.in_fd = launch.out_fd = pair.accepted.get();
        inetd = std::make_unique<Process>(launch);
    } else {
        client = connect_to(port());
    }
    ASSERT_TRUE(client.valid());
    if (c.delayed_acks)
        delay_acks(client.get());
    if (!c.at_once) {
        char greeting[18];
        ASSERT_EQ(recv(client.get(), greeting, sizeof greeting, MSG_WAITALL), 18);
        ASSERT_EQ(std::string(greeting, sizeof greeting), welcome);
    }
    if (c.size == 0)
        shutdown(client.get(), SHUT_WR);
    // A large message is sent from a thread: the client reads while it
    // goes out, as a client that sends and reads at once would.
    ThreadGroup sender;
    sender.start([&] { send_all(client.get(), message); });
    Ending e = read_to_the_end(client.get(), c.size == 0);
    sender.join();
    std::string expected = (c.at_once ? welcome : "") + reply_to(message);
    EXPECT_EQ(e.bytes, expected);
    EXPECT_TRUE(e.fin) << "no end of stream, or a reset instead of one";
    EXPECT_FALSE(e.reset) << "the stream ended with a reset";
}

INSTANTIATE_TEST_SUITE_P(Table, StreamEnd, testing::ValuesIn(size_cases()),
                         [](const testing::TestParamInfo<SizeCase> &p) { return p.param.name; });

// The README's own command with messages longer than one read: netcat sends
// the message, half-closes at the end of its input (-N) and prints what
// came. Each size ten times, since the reset that lost the reply came in
// most runs, not all.
TEST(StreamEndUnderNetcat, EveryRunPrintsTheWholeExchange)
{
    REQUIRE_PROGRAM(nc, "nc", "netcat-openbsd", true);
    ServerProcess server(Stream::null);
    for (int size : {150, 200, 201, 300, 2000}) {
        for (int run = 0; run < 10; ++run) {
            std::string command = "printf '%0" + std::to_string(size) + "d' 0 | " + nc + " -N 127.0.0.1 " +
                                  std::to_string(server.port);
            Finished f = run_to_end(launch_of({"/bin/sh", "-c", command}), 30s);
            EXPECT_EQ(f.out, welcome + lamer) << size << " bytes, run " << run << ": " << f.err;
            EXPECT_EQ(exit_code(f.status), 0) << size << " bytes, run " << run;
        }
    }
}

// Sends until the connection fails or the test ends it: as fast as it can,
// or one byte every pause.
void stream(int fd, std::chrono::milliseconds pause, const std::atomic<bool> &stop)
{
    std::string chunk(pause.count() == 0 ? 16384 : 1, 'x');
    while (!stop) {
        if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0 && errno != EINTR)
            return;
        if (pause.count() != 0)
            std::this_thread::sleep_for(pause);
    }
}

struct EdgeCase {
    const char *name;
    std::chrono::milliseconds pause;  // between sends after the message; 0: none
};

void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

class ClientAtTheEdge : public testing::TestWithParam<EdgeCase> {};

// After its reply, a handler discards what the client still sends for a
// bounded time and number of bytes, and ends then though the client has
// not closed: at the bytes bound for a client that streams, at the time
// bound for one that trickles. Then the next client, with the one place free again, is served.
TEST_P(ClientAtTheEdge, ItsHandlerEndsWhileTheClientStillHoldsTheConnection)
{
    const EdgeCase &c = GetParam();
    ServerProcess server({"-c", "1"}, launch_of({}));
    std::chrono::milliseconds cycle = handler_cycle_time(server.port, server.pid());
    Fd client = connect_to(server.port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(send_all(client.get(), message_of(300)));
    std::atomic<bool> stop{false};
    ThreadGroup sender;
    sender.start([&] { stream(client.get(), c.pause, stop); });
    Ending e = read_to_the_end(client.get());
    EXPECT_EQ(e.bytes, welcome + howdy);
    EXPECT_TRUE(e.fin);
    // The bound is a few seconds; the deadline leaves room for a slow
    // machine beyond it.
    bool ended = eventually([&] { return live_handlers_of_server(server.pid()).empty(); },
                            30s + collection_deadline(cycle, 1));
    stop = true;
    sender.join();
    EXPECT_TRUE(ended) << "the handler is still alive";
    EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
}

INSTANTIATE_TEST_SUITE_P(Table, ClientAtTheEdge,
                         testing::Values(EdgeCase{"streams_without_end", 0ms}, EdgeCase{"trickles", 200ms}),
                         [](const testing::TestParamInfo<EdgeCase> &p) { return std::string(p.param.name); });

// A client that has its reply and keeps its connection open, sending
// nothing more, frees its place at once: the handler does not wait for its
// end of stream (which the handler of a longer message would).
TEST(ClientThatKeepsItsConnectionOpen, FreesItsPlaceAtOnce)
{
    ServerProcess server({"-c", "1"}, launch_of({}));
    std::chrono::milliseconds cycle = handler_cycle_time(server.port, server.pid());
    Fd client = connect_to(server.port);
    ASSERT_TRUE(send_all(client.get(), "hello"));
    Ending e = read_to_the_end(client.get());
    EXPECT_EQ(e.bytes, welcome + howdy);
    EXPECT_TRUE(e.fin);
    EXPECT_TRUE(eventually([&] { return live_handlers_of_server(server.pid()).empty(); }, collection_deadline(cycle, 1)))
        << "the handler waits for a client that has nothing more to send";
    EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
}

}  // namespace
