// The PROXY protocol from trusted balancers (-p), black-box: a scripted
// balancer on loopback (127.0.0.1 and 127.0.1.0/24 trusted, 127.0.0.2 not)
// sends version 1 and 2 headers in front of its clients' messages. What a
// header says is believed only from a trusted address; from any other it
// is the message. A header split byte by byte, or one that never comes,
// holds no other client up; a wrong one closes its connection unserved
// with one report; the client that the header names is the source of the
// per-source limit and of the -v line.
#include "net.h"
#include "proxy_headers.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

using namespace greeting_test;

namespace {

const std::string trusted = "127.0.0.1";
const std::string untrusted = "127.0.0.2";
const std::string trusted_network_member = "127.0.1.9";
const std::vector<std::string> trust = {"-p", trusted, "-p", "127.0.1.0/24", "-v"};

std::string v1_tcp4(const std::string &client, unsigned port)
{
    return "PROXY TCP4 " + client + " 198.51.100.1 " + std::to_string(port) + " 8080\r\n";
}

std::string v2_tcp4(const char *client, unsigned port)
{
    return v2(0x21, 0x11, inet_block(client, "198.51.100.1", port, 8080));
}

std::string v2_tcp6(const char *client, unsigned port)
{
    return v2(0x21, 0x21, inet6_block(client, "2001:db8::1", port, 8080));
}

// HAProxy's health check with check-send-proxy: LOCAL, no addresses.
const std::string v2_local = v2(0x20, 0x00, "");

// A balancer's connection from `from`, its header and its client's message
// sent, and the writing side closed when asked.
Fd relayed(const std::string &from, std::uint16_t port, const std::string &header, const std::string &message,
           bool half_close = true)
{
    Fd fd = connect_from(from, port);
    if (fd.valid() && send_all(fd.get(), header + message) && half_close)
        shutdown(fd.get(), SHUT_WR);
    return fd;
}

// What the connection brought up to its end, "<no end of stream>" behind
// it when none came in time.
std::string rest_of(const Fd &fd, std::chrono::milliseconds deadline = 10s)
{
    bool eof = false;
    std::string got = read_until_eof(fd.get(), deadline, &eof);
    return eof ? got : got + "<no end of stream>";
}

// The -v line that names `endpoint` (as peer= or via=), once it is there.
std::string log_line_of(const Process &server, const std::string &endpoint)
{
    std::string found;
    eventually([&] {
        for (const auto &line : lines_of(server.err()))
            if (line.find("=" + endpoint + " ") != std::string::npos)
                found = line;
        return !found.empty();
    });
    return found;
}

// The text as a regular expression that matches it alone.
std::string escaped(const std::string &text)
{
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// ---- whole headers, trusted and not ----

struct HeaderCase {
    const char *name;
    std::string from;
    std::string header;
    std::string message;
    std::string reply;
    // The -v line's peer: an address and port, or "balancer" for the
    // balancer's own end; via= follows when the source is trusted.
    std::string peer;
    bool via;
};

void PrintTo(const HeaderCase &c, std::ostream *os) { *os << c.name; }

class WholeHeader : public testing::TestWithParam<HeaderCase> {
protected:
    static void SetUpTestSuite() { server_ = new ServerProcess(trust, Launch{}); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    static inline ServerProcess *server_ = nullptr;
};

TEST_P(WholeHeader, NamesTheSourceOnlyFromATrustedBalancer)
{
    const HeaderCase &c = GetParam();
    Fd fd = relayed(c.from, server_->port, c.header, c.message);
    ASSERT_TRUE(fd.valid());
    const std::string balancer = local_end_text(fd.get());
    EXPECT_EQ(rest_of(fd), welcome + c.reply);
    // Exactly the message reaches the handler's read: the header is taken
    // whole from a trusted balancer and not at all from another peer.
    std::size_t received = c.message.size() + (c.via ? 0 : c.header.size());
    std::string peer = c.peer == "balancer" ? balancer : c.peer;
    std::string expected = "pid=[0-9]+ peer=" + escaped(peer) + (c.via ? " via=" + escaped(balancer) : "") +
                           " received=" + std::to_string(std::min<std::size_t>(received, 200)) +
                           " reply=" + (c.reply == howdy ? "howdy" : "lamer") + " ms=[0-9]+";
    std::string line = log_line_of(*server_->process, balancer);
    EXPECT_TRUE(std::regex_match(line, std::regex(expected))) << line << "\nexpected: " << expected;
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, WholeHeader,
    testing::Values(
        HeaderCase{"v1_tcp4", trusted, v1_tcp4("192.0.2.7", 40000), "hello", howdy, "192.0.2.7:40000", true},
        HeaderCase{"v1_tcp4_lamer", trusted, v1_tcp4("192.0.2.7", 40001), "good day", lamer, "192.0.2.7:40001", true},
        HeaderCase{"v1_tcp6", trusted, "PROXY TCP6 2001:db8::7 2001:db8::1 40002 8080\r\n", "hello", howdy,
                   "[2001:db8::7]:40002", true},
        HeaderCase{"v1_unknown_is_the_balancer", trusted, "PROXY UNKNOWN ffff:f::1 ffff:f::2 1 2\r\n", "hello",
                   howdy, "balancer", true},
        HeaderCase{"v1_from_a_trusted_network", trusted_network_member, v1_tcp4("192.0.2.8", 40003), "hello",
                   howdy, "192.0.2.8:40003", true},
        HeaderCase{"v2_tcp4", trusted, v2_tcp4("192.0.2.9", 40004), "hello", howdy, "192.0.2.9:40004", true},
        HeaderCase{"v2_tcp6_with_tlvs", trusted,
                   v2(0x21, 0x21,
                      inet6_block("2001:db8:5::9", "2001:db8::1", 40005, 8080) + tlv(0x04, std::string(40, 'n')) +
                          tlv(0x01, "h2")),
                   "hello", howdy, "[2001:db8:5::9]:40005", true},
        HeaderCase{"v2_tcp6_mapped_is_ipv4", trusted, v2_tcp6("::ffff:192.0.2.10", 40006), "hello", howdy,
                   "192.0.2.10:40006", true},
        HeaderCase{"v2_local_is_the_balancer", trusted, v2_local, "hello", howdy, "balancer", true},
        HeaderCase{"v2_unix_is_the_balancer", trusted, v2(0x21, 0x31, unix_path("/run/a") + unix_path("/run/b")),
                   "hello", howdy, "balancer", true},
        HeaderCase{"v2_unspecified_is_the_balancer", trusted, v2(0x21, 0x00, inet_block("192.0.2.11", "192.0.2.1", 1, 2)),
                   "hello", howdy, "balancer", true},
        HeaderCase{"v2_without_a_message", trusted, v2_tcp4("192.0.2.12", 40007), "", lamer, "192.0.2.12:40007",
                   true},
        // From an untrusted peer the header is the message: the version 1
        // line beside the keyword, the version 2 header's zero bytes
        // hiding it.
        HeaderCase{"untrusted_v1_is_the_message", untrusted, v1_tcp4("192.0.2.13", 40008), "hello", howdy,
                   "balancer", false},
        HeaderCase{"untrusted_v2_is_the_message", untrusted, v2_tcp4("192.0.2.14", 40009), "hello", lamer,
                   "balancer", false},
        HeaderCase{"untrusted_v1_alone", untrusted, v1_tcp4("192.0.2.15", 40010), "", lamer, "balancer", false}),
    [](const testing::TestParamInfo<HeaderCase> &p) { return std::string(p.param.name); });

// On an IPv6 socket for both families (-b ::), where an IPv4 balancer
// arrives as ::ffff:a.b.c.d: an IPv4 network trusts it there too, an IPv6
// balancer (::1) is trusted by its own network, and 127.0.0.2 still is not.
TEST(ProxyBothFamilies, TrustFollowsTheBalancerAcrossTheFamilies)
{
    ServerProcess server({"-b", "::", "-p", trusted, "-p", "::1", "-v"}, Launch{});
    Fd over_ipv4 = relayed(trusted, server.port, v2_tcp4("192.0.2.60", 44000), "hello");
    ASSERT_TRUE(over_ipv4.valid());
    EXPECT_EQ(rest_of(over_ipv4), exchanged);
    EXPECT_NE(log_line_of(*server.process, "192.0.2.60:44000").find(" via=127.0.0.1:"), std::string::npos);

    Fd over_ipv6 = connect_to_address("::1", server.port);
    ASSERT_TRUE(over_ipv6.valid());
    const std::string balancer6 = local_end_text(over_ipv6.get());
    ASSERT_TRUE(send_all(over_ipv6.get(), v1_tcp4("192.0.2.61", 44001) + "hello"));
    shutdown(over_ipv6.get(), SHUT_WR);
    EXPECT_EQ(rest_of(over_ipv6), exchanged);
    EXPECT_NE(log_line_of(*server.process, "192.0.2.61:44001").find(" via=" + balancer6 + " "), std::string::npos);

    Fd untrusting = relayed(untrusted, server.port, v1_tcp4("192.0.2.62", 44002), "hello");
    ASSERT_TRUE(untrusting.valid());
    const std::string peer = local_end_text(untrusting.get());
    EXPECT_EQ(rest_of(untrusting), exchanged);
    std::string line = log_line_of(*server.process, peer);
    EXPECT_EQ(line.find("via="), std::string::npos) << line;
    EXPECT_NE(line.find(" received=" + std::to_string(v1_tcp4("192.0.2.62", 44002).size() + 5) + " "),
              std::string::npos)
        << line;
}

// ---- headers that take their time ----

// A header sent a byte at a time, a segment each, all but its last byte;
// then a client through the balancer and a direct one are served while it
// waits (within its 2 seconds: two exchanges); then the rest.
TEST(ProxySlowHeader, SplitByteByByteHoldsNobodyUp)
{
    ServerProcess server(trust, Launch{});
    for (const std::string &header : {v2_tcp6("2001:db8:7::1", 41000), v1_tcp4("192.0.2.21", 41001)}) {
        SCOPED_TRACE(header.size());
        Fd slow = connect_from(trusted, server.port);
        ASSERT_TRUE(slow.valid());
        int one = 1;
        setsockopt(slow.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (std::size_t i = 0; i + 1 < header.size(); ++i) {
            ASSERT_TRUE(send_all(slow.get(), header.substr(i, 1)));
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(rest_of(relayed(trusted, server.port, v2_tcp4("192.0.2.22", 41002), "hello")), exchanged);
        EXPECT_EQ(run_exchange_from(untrusted, server.port, "hello", true), exchanged);
        ASSERT_TRUE(send_all(slow.get(), header.substr(header.size() - 1) + "hello"));
        shutdown(slow.get(), SHUT_WR);
        EXPECT_EQ(rest_of(slow), exchanged);
    }
    EXPECT_NE(log_line_of(*server.process, "[2001:db8:7::1]:41000"), "");
    EXPECT_NE(log_line_of(*server.process, "192.0.2.21:41001"), "");
}

// A trusted connection that sends nothing, and one that stops half way
// through its header: both are closed unserved once their time is up,
// with a report each, and others are served meanwhile.
TEST(ProxySlowHeader, OneThatNeverComesIsClosedAndOthersAreServed)
{
    ServerProcess server(trust, Launch{});
    Fd silent = connect_from(trusted, server.port);
    Fd half = relayed(trusted, server.port, v2_tcp4("192.0.2.23", 41003).substr(0, 20), "", false);
    ASSERT_TRUE(silent.valid() && half.valid());
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(rest_of(relayed(trusted, server.port, v1_tcp4("192.0.2.24", 41004), "hello")), exchanged);
        EXPECT_EQ(run_exchange_from(untrusted, server.port, "hello", true), exchanged);
    }
    EXPECT_EQ(rest_of(silent), "");
    EXPECT_EQ(rest_of(half), "");
    const std::string program = SERVER_PATH;
    const std::string late = "refused (no whole header within 2 seconds); its connection is closed";
    EXPECT_TRUE(eventually([&] { return server.process->err().find(late) != std::string::npos; }));
    const std::regex report(escaped(program) + R"(: PROXY header from 127\.0\.0\.1:[0-9]+ )" + escaped(late) +
                            "(, and 1 more since the last such report)?");
    for (const auto &line : lines_of(server.process->err())) {
        if (line.find("PROXY") != std::string::npos) {
            EXPECT_TRUE(std::regex_match(line, report)) << line;
        }
    }
}

// Connections waiting for their header count against -c: with -c 2 and
// two of them silent, a direct client waits in the queue, and its greeting
// comes only once a silent one has been closed.
TEST(ProxySlowHeader, WaitingHeadersCountAgainstTheTotal)
{
    ServerProcess server({"-p", trusted, "-c", "2"}, Launch{});
    Fd first = connect_from(trusted, server.port);
    Fd second = connect_from(trusted, server.port);
    ASSERT_TRUE(first.valid() && second.valid());
    // Both taken by the listener (nothing left in the queue) before the
    // direct client comes.
    ASSERT_TRUE(eventually([&] { return accept_queue(server.port) == 0; }));
    Fd direct = connect_from(untrusted, server.port);
    ASSERT_TRUE(direct.valid());
    pollfd greeted = {direct.get(), POLLIN, 0};
    ASSERT_EQ(poll(&greeted, 1, 10000), 1);
    pollfd silent[] = {{first.get(), POLLIN, 0}, {second.get(), POLLIN, 0}};
    EXPECT_GE(poll(silent, 2, 0), 1) << "greeted while both silent connections were still waiting";
    send_all(direct.get(), "hello");
    shutdown(direct.get(), SHUT_WR);
    EXPECT_EQ(rest_of(first), "");
    EXPECT_EQ(rest_of(second), "");
    EXPECT_EQ(rest_of(direct), exchanged);
}

// ---- wrong headers ----

struct WrongCase {
    const char *name;
    std::string bytes;
    bool close_after;  // the balancer ends its side behind the bytes
    std::string reason;
};

void PrintTo(const WrongCase &c, std::ostream *os) { *os << c.name; }

class WrongHeader : public testing::TestWithParam<WrongCase> {};

// Each on a server of its own, so that its report is not the one that the
// once-a-second bound leaves out.
TEST_P(WrongHeader, ClosesItsConnectionUnservedWithOneReport)
{
    const WrongCase &c = GetParam();
    ServerProcess server(trust, Launch{});
    Fd fd = relayed(trusted, server.port, c.bytes, "", c.close_after);
    ASSERT_TRUE(fd.valid());
    const std::string balancer = local_end_text(fd.get());
    EXPECT_EQ(rest_of(fd), "");
    const std::string report = std::string(SERVER_PATH) + ": PROXY header from " + balancer + " refused (" +
                               c.reason + "); its connection is closed\n";
    EXPECT_TRUE(eventually([&] { return server.process->err() == report; })) << server.process->err();
    // And the next one is served as ever.
    EXPECT_EQ(rest_of(relayed(trusted, server.port, v2_local, "hello")), exchanged);
    // No handler ran for the wrong header: the one -v line is the next one's.
    EXPECT_TRUE(eventually([&] { return lines_of(server.process->err()).size() == 2; }));
    EXPECT_EQ(lines_of(server.process->err()).size(), 2U) << server.process->err();
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, WrongHeader,
    testing::Values(
        WrongCase{"not_a_header", "hello there\r\n", false, "not a PROXY protocol header"},
        WrongCase{"http_request", "GET / HTTP/1.0\r\n\r\n", false, "not a PROXY protocol header"},
        WrongCase{"v1_cr_without_lf", "PROXY TCP4 192.0.2.7 198.51.100.1 1 2\rX", false, "CR without LF in version 1 line"},
        WrongCase{"v1_too_long", "PROXY UNKNOWN " + std::string(120, 'x'), false, "version 1 line longer than 107 bytes"},
        WrongCase{"v1_bad_port", "PROXY TCP4 192.0.2.7 198.51.100.1 65536 2\r\n", false, "bad port in version 1 line"},
        WrongCase{"v2_length_past_the_bound", v2_signature() + bytes({0x21, 0x11, 0x02, 0x09}), false,
                  "version 2 header longer than 536 bytes"},
        WrongCase{"v2_wrong_version", v2_signature() + bytes({0x11, 0x11, 0x00, 0x0C}), false, "version 2 signature with another version"},
        WrongCase{"truncated_v2", v2_tcp4("192.0.2.30", 1).substr(0, 20), true,
                  "the connection ended inside the header"},
        WrongCase{"truncated_v1", v1_tcp4("192.0.2.31", 1).substr(0, 30), true,
                  "the connection ended inside the header"},
        WrongCase{"nothing_then_the_end", "", true, "the connection ended before a header"}),
    [](const testing::TestParamInfo<WrongCase> &p) { return std::string(p.param.name); });

// A burst of wrong headers: at most one report a second, and the count of
// the others in the next one.
TEST(WrongHeaders, AreReportedOnceASecondAndCounted)
{
    ServerProcess server(trust, Launch{});
    constexpr int burst = 100;
    auto start = Clock::now();
    for (int i = 0; i < burst; ++i)
        EXPECT_EQ(rest_of(relayed(trusted, server.port, "GET /\r\n", "")), "");
    std::this_thread::sleep_for(1100ms);
    EXPECT_EQ(rest_of(relayed(trusted, server.port, "GET /\r\n", "")), "");
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
    std::regex more(R"(, and ([0-9]+) more since the last such report$)");
    int lines = 0, counted = 0;
    EXPECT_TRUE(eventually([&] {
        lines = counted = 0;
        for (const auto &line : lines_of(server.process->err())) {
            ++lines;
            std::smatch m;
            counted += 1 + (std::regex_search(line, m, more) ? std::stoi(m[1]) : 0);
        }
        return counted == burst + 1;
    })) << server.process->err();
    EXPECT_LE(lines, seconds + 1);
    EXPECT_GE(lines, 2);
}

// ---- the source behind the balancer ----

// A held exchange: the header and no message yet, its greeting read, so
// that its handler is alive and waiting.
Fd held(std::uint16_t port, const std::string &header)
{
    Fd fd = relayed(trusted, port, header, "", false);
    char greeting[18];
    if (!fd.valid() || recv(fd.get(), greeting, sizeof greeting, MSG_WAITALL) != sizeof greeting)
        return Fd();
    return fd;
}

// One client behind the balancer reaches its limit (-s 2) while the other
// clients behind the same balancer, and the balancer's health checks, are
// served; the same for an IPv6 /64. One freed place lets it in again.
TEST(ProxySource, TheLimitHoldsForTheClientNotTheBalancer)
{
    ServerProcess server({"-p", trusted, "-s", "2"}, Launch{});
    std::vector<Fd> holding;
    for (const std::string &header : {v1_tcp4("192.0.2.7", 1), v2_tcp4("192.0.2.7", 2),
                                      v2_tcp6("2001:db8:1::1", 3), v2_tcp6("2001:db8:1::2", 4)}) {
        holding.push_back(held(server.port, header));
        ASSERT_TRUE(holding.back().valid());
    }
    EXPECT_EQ(rest_of(relayed(trusted, server.port, v2_tcp4("192.0.2.7", 5), "hello")), "");
    EXPECT_EQ(rest_of(relayed(trusted, server.port, v2_tcp6("2001:db8:1::3", 6), "hello")), "");
    EXPECT_EQ(rest_of(relayed(trusted, server.port, v2_tcp4("192.0.2.8", 7), "hello")), exchanged);
    EXPECT_EQ(rest_of(relayed(trusted, server.port, v2_tcp6("2001:db8:2::1", 8), "hello")), exchanged);
    // The checks count as the balancer, which has 2 places too: a check's
    // handler may still be ending (it waits for the client's close) when the
    // next one comes, so a check refused for that is tried again. One
    // counted as the held client would be refused every time.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(eventually([&] { return rest_of(relayed(trusted, server.port, v2_local, "hello")) == exchanged; }));
    EXPECT_EQ(run_exchange_from(untrusted, server.port, "hello", true), exchanged);
    EXPECT_NE(server.process->err().find("192.0.2.7 has 2 handlers running; its new connections are closed"),
              std::string::npos)
        << server.process->err();

    send_all(holding[0].get(), "hello");
    shutdown(holding[0].get(), SHUT_WR);
    EXPECT_EQ(rest_of(holding[0]), howdy);
    EXPECT_TRUE(eventually([&] {
        return rest_of(relayed(trusted, server.port, v2_tcp4("192.0.2.7", 9), "hello")) == exchanged;
    }));
}

// Churn from hundreds of clients behind one balancer (-s 1): each holds
// one handler, its second connection is closed, the others' are not
// touched; once all have ended, every client is served again.
TEST(ProxySource, ChurnFromHundredsOfClients)
{
    constexpr int clients = 200;
    ServerProcess server({"-p", trusted, "-s", "1", "-c", "600"}, Launch{});
    auto address = [](int i) {
        return i % 2 == 0 ? "198.51.100." + std::to_string(i / 2) : "2001:db8:" + std::to_string(i) + "::7";
    };
    auto header = [&](int i, unsigned port) {
        std::string a = address(i);
        return i % 2 == 0 ? v2_tcp4(a.c_str(), port) : v2_tcp6(a.c_str(), port);
    };
    std::vector<Fd> holding;
    for (int i = 0; i < clients; ++i) {
        holding.push_back(held(server.port, header(i, 1000 + static_cast<unsigned>(i))));
        ASSERT_TRUE(holding.back().valid()) << address(i);
    }
    for (int i = 0; i < clients; i += 7)
        EXPECT_EQ(rest_of(relayed(trusted, server.port, header(i, 3000), "hello")), "") << address(i);
    for (auto &fd : holding) {
        send_all(fd.get(), "hello");
        shutdown(fd.get(), SHUT_WR);
    }
    for (auto &fd : holding)
        EXPECT_EQ(rest_of(fd), howdy);
    EXPECT_TRUE(eventually([&] { return live_handlers_of_server(server.pid()).empty(); }, 30s));
    for (int i = 0; i < clients; i += 3)
        EXPECT_EQ(rest_of(relayed(trusted, server.port, header(i, 4000), "hello")), exchanged) << address(i);
}

// ---- inetd mode and the graceful stop ----

struct InetdRun {
    Finished run;
    std::string on_connection;
};

InetdRun inetd_run(const std::vector<std::string> &options, const std::string &sent)
{
    AcceptedConnection connection = accepted_connection("127.0.0.1");
    EXPECT_TRUE(connection.accepted.valid());
    send_all(connection.client.get(), sent);
    shutdown(connection.client.get(), SHUT_WR);
    Launch launch;
    launch.argv = {SERVER_PATH, "-i"};
    launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    launch.in = Stream::given;
    launch.in_fd = connection.accepted.get();
    InetdRun r;
    r.run = run_to_end(launch);
    connection.accepted.reset();
    r.on_connection = read_until_eof(connection.client.get(), 10s);
    return r;
}

TEST(ProxyInetd, ReadsTheHeaderFromStandardInput)
{
    InetdRun served = inetd_run({"-p", trusted, "-v"}, v2_tcp4("192.0.2.40", 42000) + "hello");
    EXPECT_EQ(exit_code(served.run.status), 0);
    EXPECT_EQ(served.on_connection, exchanged);
    EXPECT_TRUE(std::regex_match(served.run.err, std::regex("pid=[0-9]+ peer=192\\.0\\.2\\.40:42000 via=127\\.0\\.0\\.1:[0-9]+ "
                                                            "received=5 reply=howdy ms=[0-9]+\n")))
        << served.run.err;

    // Not from a trusted balancer: the header is the message.
    InetdRun untrusting = inetd_run({"-p", "127.0.0.2", "-v"}, v1_tcp4("192.0.2.41", 42001) + "hello");
    EXPECT_EQ(exit_code(untrusting.run.status), 0);
    EXPECT_EQ(untrusting.on_connection, exchanged);
    EXPECT_NE(untrusting.run.err.find(" peer=127.0.0.1:"), std::string::npos) << untrusting.run.err;
    EXPECT_NE(untrusting.run.err.find(" received=" + std::to_string(v1_tcp4("192.0.2.41", 42001).size() + 5)),
              std::string::npos);

    // A wrong header: nothing on the connection, one report, status 255.
    InetdRun wrong = inetd_run({"-p", trusted, "-v"}, "GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(exit_code(wrong.run.status), 255);
    EXPECT_EQ(wrong.on_connection, "");
    EXPECT_TRUE(std::regex_match(wrong.run.err, std::regex(escaped(SERVER_PATH) +
                                                           ": PROXY header from 127\\.0\\.0\\.1:[0-9]+ refused \\(not a "
                                                           "PROXY protocol header\\); its connection is closed\n")))
        << wrong.run.err;
}

// SIGQUIT while a header is half way: it is still read and the client
// served, a silent one is closed within the header's time, and the
// listener ends with status 0.
TEST(ProxyStop, AGracefulStopFinishesTheHeadersUnderWay)
{
    ServerProcess server(trust, Launch{});
    const std::string header = v2_tcp4("192.0.2.50", 43000);
    Fd half = relayed(trusted, server.port, header.substr(0, 10), "", false);
    Fd silent = connect_from(trusted, server.port);
    ASSERT_TRUE(half.valid() && silent.valid());
    ASSERT_TRUE(eventually([&] { return accept_queue(server.port) == 0; }));
    kill(server.pid(), SIGQUIT);
    ASSERT_TRUE(send_all(half.get(), header.substr(10) + "hello"));
    shutdown(half.get(), SHUT_WR);
    EXPECT_EQ(rest_of(half), exchanged);
    EXPECT_EQ(rest_of(silent), "");
    std::optional<int> status = server.process->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(exit_code(*status), 0);
}

// SIGTERM while a header is half way: the listener ends at once, by the
// signal, and hands the connection to a handler of its own, which reads
// the rest of the header and serves the client; a silent one is closed
// within the header's time. Dropped, the client would get nothing.
TEST(ProxyStop, AStopAtOnceLeavesTheHeadersUnderWayToHandlers)
{
    ServerProcess server(trust, Launch{});
    const std::string header = v2_tcp4("192.0.2.50", 43000);
    Fd half = relayed(trusted, server.port, header.substr(0, 10), "", false);
    Fd silent = connect_from(trusted, server.port);
    ASSERT_TRUE(half.valid() && silent.valid());
    ASSERT_TRUE(eventually([&] { return accept_queue(server.port) == 0; }));
    kill(server.pid(), SIGTERM);
    std::optional<int> status = server.process->wait_for(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    ASSERT_TRUE(send_all(half.get(), header.substr(10) + "hello"));
    shutdown(half.get(), SHUT_WR);
    EXPECT_EQ(rest_of(half), exchanged);
    EXPECT_EQ(rest_of(silent), "");
}

}  // namespace
