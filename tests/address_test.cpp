// Where the server listens (-b), IPv6, sockets passed by a service manager,
// and the per-source limit by IPv4 address or IPv6 /64 network. The /64
// case needs many IPv6 source addresses: it makes them in a network
// namespace of its own, which ends with the test's process.
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

using namespace greeting_test;

namespace {

const std::string server_path = SERVER_PATH;

// The local addresses of the sockets listening on the port, as ss shows
// them ("127.0.0.1:8080", "[::1]:8080", "*:8080", "[::]:8080").
std::set<std::string> listening_at(std::uint16_t port)
{
    std::set<std::string> found;
    Finished ss = run_to_end(launch_of({"/usr/bin/ss", "-ltnH", "sport = :" + std::to_string(port)}));
    std::istringstream lines(ss.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string state, recv_q, send_q, local;
        fields >> state >> recv_q >> send_q >> local;
        found.insert(local);
    }
    return found;
}

struct BindCase {
    const char *name;
    std::vector<std::string> addresses;      // one -b each
    std::vector<std::string> served;         // a client at each is served
    std::vector<std::string> not_reachable;  // a connection to each is refused
};

void PrintTo(const BindCase &c, std::ostream *os) { *os << c.name; }

class ListenAddress : public testing::TestWithParam<BindCase> {};

TEST_P(ListenAddress, ServesItsAddressesAndNoOthers)
{
    const BindCase &c = GetParam();
    std::vector<std::string> options;
    for (const std::string &a : c.addresses) {
        options.emplace_back("-b");
        options.push_back(a);
    }
    ServerProcess server(options, Launch{});
    ASSERT_TRUE(eventually([&] { return listening_at(server.port).size() == c.addresses.size(); }))
        << "listening sockets: " << listening_at(server.port).size();
    for (const std::string &a : c.served)
        EXPECT_EQ(run_exchange_at(a, server.port, "hello"), exchanged) << "at " << a;
    for (const std::string &a : c.not_reachable)
        EXPECT_FALSE(connect_to_address(a, server.port).valid()) << "reached at " << a;
    EXPECT_EQ(server.process->err(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenAddress,
    testing::Values(BindCase{"ipv4_loopback_only", {"127.0.0.1"}, {"127.0.0.1"}, {"127.0.0.2", "::1"}},
                    BindCase{"ipv6_loopback_only", {"::1"}, {"::1"}, {"127.0.0.1"}},
                    BindCase{"ipv6_any_serves_both_families", {"::"}, {"::1", "127.0.0.1", "127.0.0.2"}, {}},
                    BindCase{"both_any_addresses_each_family_once",
                             {"::", "0.0.0.0"},
                             {"::1", "127.0.0.1", "127.0.0.2"},
                             {}},
                    BindCase{"two_ipv4_and_one_ipv6",
                             {"127.0.0.2", "127.0.0.3", "::1"},
                             {"127.0.0.2", "127.0.0.3", "::1"},
                             {"127.0.0.1"}}),
    [](const testing::TestParamInfo<BindCase> &p) { return std::string(p.param.name); });

// The client over IPv6, byte for byte.
TEST(Ipv6, ClientAndServerOverIpv6Loopback)
{
    ServerProcess server({"-b", "::1"}, Launch{});
    Finished run = run_to_end(launch_of({CLIENT_PATH, "::1", std::to_string(server.port), "hello"}));
    EXPECT_EQ(exit_code(run.status), 0) << run.err;
    EXPECT_EQ(run.out, "GOT: " + welcome + "SENT: hello\nGOT: " + howdy);
}

// A failed bind: the system's text, then the address and what usually helps.
TEST(BindFailure, NamesTheAddressAndTheRemedy)
{
    ServerProcess holder({"-b", "::1"}, Launch{});
    const std::string port = std::to_string(holder.port);
    Finished in_use = run_to_end(launch_of({SERVER_PATH, "-b", "::1", port}));
    EXPECT_EQ(exit_code(in_use.status), 255);
    EXPECT_EQ(in_use.err.substr(0, in_use.err.find('\n') + 1), "bind: Address already in use\n");
    EXPECT_NE(in_use.err.find(server_path + ": cannot listen on [::1]:" + port + ": another server holds it"),
              std::string::npos)
        << in_use.err;

    // TEST-NET-1 is on no interface here.
    Finished absent = run_to_end(launch_of({SERVER_PATH, "-b", "192.0.2.1", port}));
    EXPECT_EQ(exit_code(absent.status), 255);
    EXPECT_EQ(absent.err, "bind: Cannot assign requested address\n" + server_path + ": cannot listen on 192.0.2.1:" +
                              port + ": no interface of this machine has that address\n");

    // Just past fe80::/10: not refused on the command line, as some machine
    // may have it; here none does.
    Finished past_link_local = run_to_end(launch_of({SERVER_PATH, "-b", "fec0::1", port}));
    EXPECT_EQ(exit_code(past_link_local.status), 255);
    EXPECT_EQ(past_link_local.err, "bind: Cannot assign requested address\n" + server_path +
                                       ": cannot listen on [fec0::1]:" + port +
                                       ": no interface of this machine has that address\n");

    if (geteuid() != 0)
        GTEST_SKIP() << "the low-port case runs as root, dropping to an unprivileged user";
    std::uint16_t low = 0;
    for (std::uint16_t p = 1023; p > 900 && low == 0; --p)
        if (!is_listening(p))
            low = p;
    ASSERT_NE(low, 0);
    Launch unprivileged = launch_of({SERVER_PATH, "-b", "127.0.0.1", std::to_string(low)});
    unprivileged.uid = 65534;
    Finished denied = run_to_end(unprivileged);
    EXPECT_EQ(exit_code(denied.status), 255);
    EXPECT_EQ(denied.err, "bind: Permission denied\n" + server_path + ": cannot listen on 127.0.0.1:" +
                              std::to_string(low) +
                              ": ports below 1024 need privilege (CAP_NET_BIND_SERVICE) or socket activation\n");
}

// ---- sockets passed by a service manager ----

// A TCP socket bound to the address at the port (0: any), listening or not.
Fd make_socket(const std::string &address, std::uint16_t port, bool listening = true)
{
    sockaddr_storage a;
    socklen_t len = make_address(address, port, &a);
    Fd fd(socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), len) != 0)
        return Fd();
    if (listening)
        listen(fd.get(), SOMAXCONN);
    return fd;
}

std::uint16_t port_of(int fd)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
}

// Two sockets on one port that the kernel chose for the first: an address
// of the other family may have that port taken already (another run on the
// machine), so a few ports are tried.
std::pair<Fd, Fd> two_on_one_port(const std::string &first_address, const std::string &second_address,
                                  bool second_listening = true)
{
    for (int tries = 0; tries < 20; ++tries) {
        Fd first = make_socket(first_address, 0);
        if (!first.valid())
            break;
        Fd second = make_socket(second_address, port_of(first.get()), second_listening);
        if (second.valid())
            return {std::move(first), std::move(second)};
    }
    return {};
}

// An IPv4 and an IPv6 socket on one port, passed together: both served, and
// the listener keeps exactly those two descriptors beside 0 to 2 and the
// pipes that the handlers' ends and notices come in.
TEST(PassedSockets, IPv4AndIPv6OnOnePortAreBothServed)
{
    auto [v6, v4] = two_on_one_port("::1", "127.0.0.1");
    ASSERT_TRUE(v6.valid() && v4.valid());
    std::uint16_t port = port_of(v6.get());
    PassedSocketServer server({v6.get(), v4.get()}, port);
    ASSERT_TRUE(eventually([&] { return process_state(listener_of(server.pid())) == 'S'; }));
    EXPECT_EQ(run_exchange_at("::1", port, "hello"), exchanged);
    EXPECT_EQ(run_exchange_at("127.0.0.1", port, "hello"), exchanged);
    // A handler's FIN ends the client's exchange while the listener may not
    // yet have closed its copy of the connection, a moment after the fork.
    std::map<int, std::string> kept;
    eventually([&] {
        kept = descriptors_of(listener_of(server.pid()));
        return kept.size() == 8;
    });
    std::set<int> numbers;
    for (const auto &[fd, link] : kept)
        numbers.insert(fd);
    EXPECT_EQ(numbers, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7})) << server.err();
    for (int fd : {5, 6, 7})
        EXPECT_EQ(kept[fd].rfind("pipe:", 0), 0u) << fd << ": " << kept[fd];
    EXPECT_EQ(server.err(), "");
}

// SIGQUIT once the service manager has closed its copy of the socket (a
// removal stops the socket unit before the service): the connections
// already queued are served, not reset with the socket's last copy. They
// queue while the server is held stopped (SIGSTOP), so that all of them
// wait when the stop comes.
TEST(PassedSockets, StopServesWhatWaitsOnceTheManagerClosedItsCopy)
{
    Fd listener = make_socket("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    std::uint16_t port = port_of(listener.get());
    PassedSocketServer server({listener.get()}, port, {"-s", "0"});
    ASSERT_TRUE(eventually([&] { return process_state(listener_of(server.pid())) == 'S'; }));
    listener.reset();
    ::kill(listener_of(server.pid()), SIGSTOP);
    constexpr int queued = 20;
    std::vector<Fd> clients;
    for (int i = 0; i < queued; ++i) {
        clients.push_back(connect_to(port));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_TRUE(send_all(clients.back().get(), "hello"));
    }
    EXPECT_EQ(accept_queue(port), queued);
    ::kill(server.pid(), SIGQUIT);
    ::kill(listener_of(server.pid()), SIGCONT);
    int served = 0;
    for (auto &client : clients)
        served += read_until_eof(client.get(), 30s) == welcome + howdy;
    EXPECT_EQ(served, queued);
    auto status = server.wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "the listener did not end after its last handler";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << server.err();
    // Nothing listens once it is gone: a client is refused.
    EXPECT_FALSE(connect_to(port).valid());
}

// Whether descriptor fd of the process has a socket filter, seen through a
// copy of it.
bool has_socket_filter(pid_t pid, int fd)
{
    Fd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    Fd copy(process.valid() ? static_cast<int>(syscall(SYS_pidfd_getfd, process.get(), fd, 0)) : -1);
    socklen_t length = 0;
    return copy.valid() && getsockopt(copy.get(), SOL_SOCKET, SO_GET_FILTER, nullptr, &length) == 0 && length != 0;
}

// A server without privileges, whose kernel may keep socket filters to
// CAP_NET_ADMIN, is given the filter by root (the package's removal) before
// its stop: it keeps the filter on to the close, serves what waits and ends
// with 0, and says nothing of a filter it could not put on.
TEST(PassedSockets, TheFilterThatRootPutsOnHoldsThroughTheStop)
{
    Fd listener = make_socket("127.0.0.1", 0);
    ASSERT_TRUE(listener.valid());
    std::uint16_t port = port_of(listener.get());
    Launch launch = launch_of({SERVER_PATH, "-s", "0", std::to_string(port)});
    launch.out = Stream::null;
    launch.passed_fds = {listener.get()};
    launch.listen_fds = "1";
    launch.uid = 65534;
    Process server(launch);
    ASSERT_TRUE(eventually([&] { return process_state(listener_of(server.pid())) == 'S'; }));
    listener.reset();
    EXPECT_FALSE(has_socket_filter(listener_of(server.pid()), 3));
    // A client waits in the queue (the server held stopped), then the filter
    // goes on: from then on no new handshake completes.
    ::kill(listener_of(server.pid()), SIGSTOP);
    Fd waiting = connect_to(port);
    ASSERT_TRUE(waiting.valid());
    ASSERT_TRUE(send_all(waiting.get(), "hello"));
    Process refuse(launch_of({REFUSE_PATH, std::to_string(server.pid())}));
    auto done = refuse.wait_for(30s);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(WIFEXITED(*done) && WEXITSTATUS(*done) == 0) << refuse.err();
    EXPECT_TRUE(has_socket_filter(listener_of(server.pid()), 3));
    ::kill(server.pid(), SIGQUIT);
    ::kill(listener_of(server.pid()), SIGCONT);
    EXPECT_EQ(read_until_eof(waiting.get(), 30s), welcome + howdy);
    auto status = server.wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "the listener did not end after its last handler";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << server.err();
    EXPECT_EQ(server.err(), "");
    EXPECT_FALSE(connect_to(port).valid());
}

// What the removal's helper says of a bad command line or a process it
// cannot look at, and its status.
TEST(PassedSockets, RefuseNewHandshakesRejects)
{
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_holds;
    };
    const Case cases[] = {
        {{}, 2, "Usage: refuse-new-handshakes PID..."},
        {{"abc"}, 2, "not a process id: 'abc'"},
        {{"0"}, 2, "not a process id: '0'"},
        {{"12x"}, 2, "not a process id: '12x'"},
        {{"99999999999"}, 2, "not a process id"},
        {{"2147483647"}, 1, "pidfd_open: No such process"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {REFUSE_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        Process refuse(launch_of(argv));
        auto status = refuse.wait_for(30s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << *status;
        EXPECT_NE(refuse.err().find(c.err_holds), std::string::npos) << refuse.err();
    }
}

struct PassedRefusal {
    const char *name;
    int second;  // 0: a good second socket; 1: on another port; 2: not listening
    std::vector<std::string> options;
    std::string listen_fds;
    std::string complaint;  // after "server: "; {port} and {other} are replaced
};

void PrintTo(const PassedRefusal &c, std::ostream *os) { *os << c.name; }

class PassedSocketsRefused : public testing::TestWithParam<PassedRefusal> {};

TEST_P(PassedSocketsRefused, OneLineAndStatus255)
{
    const PassedRefusal &c = GetParam();
    auto [first, second] = c.second == 1 ? std::pair<Fd, Fd>(make_socket("127.0.0.1", 0), make_socket("::1", 0))
                                         : two_on_one_port("127.0.0.1", "::1", c.second != 2);
    ASSERT_TRUE(first.valid() && second.valid());
    std::uint16_t port = port_of(first.get());
    PassedSocketServer server({first.get(), second.get()}, port, c.options, c.listen_fds);
    auto status = server.wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "the server did not refuse";
    EXPECT_EQ(exit_code(*status), 255);
    std::string complaint = c.complaint;
    auto put = [&](const std::string &key, const std::string &value) {
        auto at = complaint.find(key);
        if (at != std::string::npos)
            complaint.replace(at, key.size(), value);
    };
    put("{other}", std::to_string(port_of(second.get())));
    put("{port}", std::to_string(port));
    EXPECT_EQ(server.err(), server_path + ": " + complaint + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PassedSocketsRefused,
    testing::Values(
        PassedRefusal{"second_on_another_port", 1, {}, "",
                      "the inherited socket at descriptor 4 listens on port {other}, not on port {port}"},
        PassedRefusal{"second_not_listening", 2, {}, "", "inherited descriptor 4 is not a listening socket"},
        PassedRefusal{"with_an_address_option", 0, {"-b", "::1"}, "",
                      "-b cannot be used with sockets passed by a service manager; set the addresses "
                      "where the sockets are made (ListenStream=)"},
        PassedRefusal{"too_many", 0, {}, "9", "expected 1 to 8 inherited sockets, but LISTEN_FDS is '9'"},
        PassedRefusal{"none", 0, {}, "0", "expected 1 to 8 inherited sockets, but LISTEN_FDS is '0'"}),
    [](const testing::TestParamInfo<PassedRefusal> &p) { return std::string(p.param.name); });

// systemd's own hand-over tool with two sockets, one of each family.
TEST(PassedSockets, SystemdSocketActivateWithTwoAddresses)
{
    REQUIRE_PROGRAM(tool, "systemd-socket-activate", "systemd", true);
    std::uint16_t port = unused_port();
    const std::string p = std::to_string(port);
    Process activator(launch_of({tool, "-l", "127.0.0.1:" + p, "-l", "[::1]:" + p, SERVER_PATH, p}));
    ASSERT_TRUE(eventually([&] { return listening_at(port).size() == 2; })) << activator.err();
    EXPECT_EQ(run_exchange_at("::1", port, "hello"), exchanged) << activator.err();
    EXPECT_EQ(run_exchange_at("127.0.0.1", port, "hello"), exchanged) << activator.err();
    // The two lines are written by the listener, which the tool has become.
    EXPECT_TRUE(eventually([&] { return activator.out().find(" child started\n") != activator.out().rfind(" child started\n"); }))
        << activator.out();
}

// ---- the per-source limit by IPv6 /64 ----

// A connection from a source address (IPv4 or IPv6) to the port on ::1 or
// 127.0.0.1; IP_FREEBIND lets an IPv6 source be any address of the local
// route that the test made.
Fd connect_from_address(const std::string &source, std::uint16_t port)
{
    bool v6 = source.find(':') != std::string::npos;
    sockaddr_storage from, to;
    socklen_t len = make_address(source, 0, &from);
    make_address(v6 ? "::1" : "127.0.0.1", port, &to);
    Fd fd(socket(from.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(fd.get(), SOL_IP, IP_FREEBIND, &one, sizeof one);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&from), len) != 0 ||
        connect(fd.get(), reinterpret_cast<sockaddr *>(&to), len) != 0)
        return Fd();
    return fd;
}

// Moves this test's process into a network namespace of its own, with
// loopback up and fd00:1::/48 routed to it, so that peers can take any
// address in it. The namespace goes when the process ends.
bool enter_private_network(std::string *why)
{
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
        return false;
    }
    const std::vector<std::vector<std::string>> commands = {
        {"/usr/sbin/ip", "link", "set", "lo", "up"},
        {"/usr/sbin/ip", "-6", "route", "add", "local", "fd00:1::/48", "dev", "lo"}};
    return std::all_of(commands.begin(), commands.end(), [&](const std::vector<std::string> &command) {
        Finished run = run_to_end(launch_of(command));
        if (exit_code(run.status) == 0)
            return true;
        *why = command[1] + " " + command[2] + " failed: " + run.err;
        return false;
    });
}

TEST(SourceLimit, CountsAnIpv6PeerByItsSlash64AndAMappedPeerAsIpv4)
{
    std::string why;
    if (geteuid() != 0 || !enter_private_network(&why)) {
        if (under_ci())
            FAIL() << "a private network namespace is needed: " << (why.empty() ? "not root" : why);
        GTEST_SKIP() << "needs root for a private network namespace: " << why;
    }
    // Dual stack, at most two handlers per source.
    ServerProcess server({"-b", "::", "-s", "2"}, Launch{});
    std::vector<Fd> held;
    auto greeted = [&](const std::string &source) {
        held.push_back(connect_from_address(source, server.port));
        if (!held.back().valid())
            return Seen::end;
        std::vector<Fd> one;
        one.push_back(std::move(held.back()));
        held.pop_back();
        Seen seen = watch(one, 10s)[0];
        held.push_back(std::move(one.front()));
        return seen;
    };
    // Two addresses of one /64 share its count.
    EXPECT_EQ(greeted("fd00:1:0:1::a"), Seen::data);
    EXPECT_EQ(greeted("fd00:1:0:1::b"), Seen::data);
    EXPECT_EQ(greeted("fd00:1:0:1:ffff::c"), Seen::end) << "a third peer of a full /64 was served";
    // Another /64 has its own.
    EXPECT_EQ(greeted("fd00:1:0:2::a"), Seen::data);
    // An IPv4 peer on the dual-stack socket counts as its IPv4 address.
    EXPECT_EQ(greeted("127.0.0.5"), Seen::data);
    EXPECT_EQ(greeted("127.0.0.5"), Seen::data);
    EXPECT_EQ(greeted("127.0.0.5"), Seen::end) << "a third connection of a full IPv4 address was served";
    EXPECT_EQ(greeted("127.0.0.6"), Seen::data);

    std::string err = server.process->err();
    EXPECT_NE(err.find(server_path + ": fd00:1:0:1::/64 has 2 handlers running; its new connections are closed\n"),
              std::string::npos)
        << err;
    // The report is written at most once a second; the IPv4 one may fall
    // inside that second, so it is not required.
    EXPECT_EQ(err.find("::ffff:"), std::string::npos) << err;
}

}  // namespace
