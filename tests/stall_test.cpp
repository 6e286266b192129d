// Output that nobody reads, and stops that must not wait for it: a stderr
// that nobody reads never holds the listener, a terminal read in dribbles
// gets whole lines only, and a graceful stop serves every connection that
// was queued when it came, whatever its stdout, whatever the limit on
// descriptors and however many the kernel queued; a client that connects
// at that moment is served or refused, never reset after its handshake.
#include "common.h"
#include "net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace greeting_test;

namespace {

const std::string server_path = SERVER_PATH;

struct Pipe {
    Fd read_end, write_end;
};

Pipe make_pipe()
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    return {Fd(p[0]), Fd(p[1])};
}

// Fills the pipe to its capacity, so that the next write waits.
void fill_pipe(const Pipe &pipe)
{
    int capacity = fcntl(pipe.write_end.get(), F_GETPIPE_SZ);
    std::string filler(static_cast<std::size_t>(capacity), 'x');
    filler.back() = '\n';
    ASSERT_EQ(write(pipe.write_end.get(), filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));
}

// Writes empty lines on the terminal until it takes no more, so that the
// next writer waits for a reader. One byte a write: a line of filler is
// never left in part.
void fill_terminal(const Terminal &t)
{
    int fd = open(("/proc/self/fd/" + std::to_string(t.slave.get())).c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << strerror(errno);
    while (write(fd, "\n", 1) == 1) {
    }
    close(fd);
}

constexpr long write_call = 1;  // x86-64 system call numbers

// The test's own limit on descriptors, raised to its hard limit: the
// queue tests hold thousands of connections at once.
rlim_t raise_own_descriptor_limit()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Reads what each connection brings until its end or one deadline for
// them all; for each, the bytes, and whether its end came.
struct Received {
    std::string bytes;
    bool ended = false;
};

std::vector<Received> read_all_until_eof(const std::vector<Fd> &fds, std::chrono::milliseconds deadline)
{
    std::vector<Received> got(fds.size());
    auto end = Clock::now() + deadline;
    std::size_t open = fds.size();
    while (open > 0 && Clock::now() < end) {
        std::vector<pollfd> polls;
        std::vector<std::size_t> index;
        for (std::size_t i = 0; i < fds.size(); ++i)
            if (!got[i].ended) {
                polls.push_back({fds[i].get(), POLLIN, 0});
                index.push_back(i);
            }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (poll(polls.data(), polls.size(), static_cast<int>(std::max<long long>(left.count(), 1))) <= 0)
            continue;
        for (std::size_t k = 0; k < polls.size(); ++k) {
            if (polls[k].revents == 0)
                continue;
            char buf[4096];
            ssize_t n = recv(polls[k].fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got[index[k]].bytes.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                got[index[k]].ended = true;
                --open;
            }
        }
    }
    return got;
}

// What came of one exchange that a client tried.
enum class Outcome {
    served,
    refused,
    unserved,
    cut,
    timed_out
};

// Connects, sends hello, and reads to the end within the deadline. refused:
// the connection was refused; unserved: it was made, and then closed or
// reset without a greeting; cut: it ended with part of the exchange only.
Outcome try_exchange(std::uint16_t port, std::chrono::milliseconds deadline)
{
    sockaddr_storage address;
    socklen_t length = make_address("127.0.0.1", port, &address);
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), length) != 0)
        return Outcome::refused;
    send_all(fd.get(), "hello");
    bool eof = false;
    std::string got = read_until_eof(fd.get(), deadline, &eof);
    if (!eof)
        return Outcome::timed_out;
    if (got == welcome + howdy)
        return Outcome::served;
    return got.empty() ? Outcome::unserved : Outcome::cut;
}

// -v, and a stderr that nobody reads: a pipe nobody reads, or a terminal.
struct StallCase {
    const char *name;
    bool terminal;
    std::vector<std::string> options;
};

void PrintTo(const StallCase &c, std::ostream *os) { *os << c.name; }

class UnreadStderr : public testing::TestWithParam<StallCase> {};

// One client makes its exchanges one after another, and tries again when
// the per-source limit closes its connection unserved (each handler may
// hold its place for a second while its line waits). Every exchange is served in the end: the
// listener never stops serving to wait for stderr.
TEST_P(UnreadStderr, OneClientKeepsBeingServed)
{
    const StallCase &c = GetParam();
    Launch launch;
    Pipe pipe = make_pipe();
    Terminal terminal;
    launch.err = Stream::given;
    if (c.terminal) {
        terminal = open_terminal();
        ASSERT_TRUE(terminal.slave.valid()) << strerror(errno);
        fill_terminal(terminal);
        launch.err_fd = terminal.slave.get();
    } else {
        fill_pipe(pipe);
        launch.err_fd = pipe.write_end.get();
    }
    std::vector<std::string> options = {"-v"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ServerProcess server(options, launch);
    const auto cycle = handler_cycle_time(server.port, server.pid());

    // 120 exchanges: well past the 32 places of one source and the 8 of
    // -c 8, each of which a handler may hold for a second.
    int served = 0, retries = 0;
    auto start = Clock::now();
    for (int i = 0; i < 120; ++i) {
        auto give_up = Clock::now() + 30s;
        for (;;) {
            Outcome outcome = try_exchange(server.port, collection_deadline(cycle, 2) + 3s);
            ASSERT_NE(outcome, Outcome::timed_out)
                << "exchange " << i + 1 << " timed out; the listener waits in system call " << blocked_in(listener_of(server.pid()));
            ASSERT_NE(outcome, Outcome::cut) << "exchange " << i + 1 << " was cut off";
            if (outcome == Outcome::served)
                break;
            ++retries;
            ASSERT_LT(Clock::now(), give_up) << "exchange " << i + 1 << " was refused for 30 s";
            std::this_thread::sleep_for(50ms);
        }
        ++served;
    }
    EXPECT_EQ(served, 120);
    EXPECT_TRUE(server.process->running());
    std::printf("%s: 120 exchanges served in %lld ms, %d refusals tried again\n", c.name,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()),
                retries);
}

INSTANTIATE_TEST_SUITE_P(Table, UnreadStderr,
                         testing::Values(StallCase{"pipe", false, {}}, StallCase{"pipe_c8", false, {"-c", "8"}},
                                         StallCase{"terminal", true, {}},
                                         StallCase{"terminal_c8", true, {"-c", "8"}}),
                         [](const testing::TestParamInfo<StallCase> &p) { return std::string(p.param.name); });

// Exchanges until the listener waits in a write of its stdout: its progress
// line meets a reader that has stopped reading. The listener writes the line
// after the fork, so the client that finds it waiting is the next one, which
// is left queued (in *waiting).
void exchange_until_stdout_holds_the_listener(const ServerProcess &server, std::vector<Fd> *waiting)
{
    for (int i = 0; i < 20000; ++i) {
        Fd client = connect_to(server.port);
        send_all(client.get(), "hello");
        bool eof = false;
        std::string got = read_until_eof(client.get(), 2s, &eof);
        if (got == welcome + howdy && eof)
            continue;
        ASSERT_EQ(got, "") << "exchange " << i + 1;
        ASSERT_EQ(blocked_in(listener_of(server.pid())), write_call) << "the listener stopped serving, but not in a write";
        waiting->push_back(std::move(client));
        return;
    }
    FAIL() << "stdout never held the listener";
}

// stdout is a pipe or a terminal that nobody reads, and holds the listener
// while 50 clients queue; then SIGQUIT, and in one row SIGTERM after it.
struct FullStdoutCase {
    const char *name;
    bool terminal;
    bool then_sigterm;
};

void PrintTo(const FullStdoutCase &c, std::ostream *os) { *os << c.name; }

class GracefulStopFullStdout : public testing::TestWithParam<FullStdoutCase> {};

TEST_P(GracefulStopFullStdout, ServesTheQueueOrEndsAtOnce)
{
    const FullStdoutCase &c = GetParam();
    Launch launch;
    Pipe pipe = make_pipe();
    Terminal terminal;
    launch.out = Stream::given;
    if (c.terminal) {
        terminal = open_terminal();
        ASSERT_TRUE(terminal.slave.valid()) << strerror(errno);
        fill_terminal(terminal);
        launch.out_fd = terminal.slave.get();
    } else {
        fill_pipe(pipe);
        launch.out_fd = pipe.write_end.get();
    }
    ServerProcess server({"-s", "0"}, launch);
    std::vector<Fd> queued;
    exchange_until_stdout_holds_the_listener(server, &queued);
    if (HasFatalFailure())
        return;
    for (int i = 0; i < 49; ++i) {
        queued.push_back(connect_to(server.port));
        send_all(queued.back().get(), "hello");
    }
    auto sent = Clock::now();
    ::kill(server.pid(), SIGQUIT);
    if (c.then_sigterm) {
        std::this_thread::sleep_for(100ms);
        sent = Clock::now();
        ::kill(server.pid(), SIGTERM);
        auto status = server.process->wait_for(10s);
        ASSERT_TRUE(status.has_value()) << "SIGTERM during the stop did not end the listener; it waits in system call "
                                        << blocked_in(listener_of(server.pid()));
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
        std::printf("%s: ended %lld ms after SIGTERM\n", c.name,
                    static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
        return;
    }
    int served = 0;
    for (const Received &r : read_all_until_eof(queued, 30s))
        served += r.bytes == welcome + howdy && r.ended;
    EXPECT_EQ(served, 50) << "of the 50 clients queued at the stop";
    auto status = server.process->wait_for(20s);
    ASSERT_TRUE(status.has_value()) << "the graceful stop did not end; the listener waits in system call "
                                    << blocked_in(listener_of(server.pid()));
    EXPECT_EQ(exit_code(*status), 0);
    std::printf("%s: %d of 50 served, the stop ended %lld ms after SIGQUIT\n", c.name, served,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
}

INSTANTIATE_TEST_SUITE_P(Table, GracefulStopFullStdout,
                         testing::Values(FullStdoutCase{"pipe", false, false},
                                         FullStdoutCase{"pipe_then_sigterm", false, true},
                                         FullStdoutCase{"terminal", true, false},
                                         FullStdoutCase{"terminal_then_sigterm", true, true}),
                         [](const testing::TestParamInfo<FullStdoutCase> &p) { return std::string(p.param.name); });

// Every stop signal against a listener held by a stdout that nobody reads,
// with clients queued: each stop at once ends it by its signal, and with -v,
// where stderr is full too and each handler's line waits as well, the
// graceful stop still serves the queue and ends.
struct StopSignalCase {
    const char *name;
    int signal_number;
    bool verbose;
};

void PrintTo(const StopSignalCase &c, std::ostream *os) { *os << c.name; }

class FullOutputStopSignal : public testing::TestWithParam<StopSignalCase> {};

TEST_P(FullOutputStopSignal, EndsTheListener)
{
    const StopSignalCase &c = GetParam();
    Launch launch;
    Pipe out = make_pipe();
    Pipe err = make_pipe();
    fill_pipe(out);
    launch.out = Stream::given;
    launch.out_fd = out.write_end.get();
    std::vector<std::string> options = {"-s", "0"};
    if (c.verbose) {
        fill_pipe(err);
        launch.err = Stream::given;
        launch.err_fd = err.write_end.get();
        options.emplace_back("-v");
    }
    ServerProcess server(options, launch);
    std::vector<Fd> queued;
    exchange_until_stdout_holds_the_listener(server, &queued);
    if (HasFatalFailure())
        return;
    for (int i = 0; i < 9; ++i) {
        queued.push_back(connect_to(server.port));
        send_all(queued.back().get(), "hello");
    }
    ::kill(server.pid(), c.signal_number);
    if (c.signal_number == SIGQUIT) {
        int served = 0;
        for (const Received &r : read_all_until_eof(queued, 30s))
            served += r.bytes == welcome + howdy && r.ended;
        EXPECT_EQ(served, 10) << "of the 10 clients queued at the stop";
    }
    auto status = server.process->wait_for(c.signal_number == SIGQUIT ? 20s : 10s);
    ASSERT_TRUE(status.has_value()) << "the stop did not end the listener; it waits in system call "
                                    << blocked_in(listener_of(server.pid()));
    if (c.signal_number == SIGQUIT)
        EXPECT_EQ(exit_code(*status), 0);
    else
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal_number) << *status;
}

INSTANTIATE_TEST_SUITE_P(Table, FullOutputStopSignal,
                         testing::Values(StopSignalCase{"term", SIGTERM, false}, StopSignalCase{"int", SIGINT, false},
                                         StopSignalCase{"hup", SIGHUP, false}, StopSignalCase{"quit", SIGQUIT, false},
                                         StopSignalCase{"term_verbose", SIGTERM, true},
                                         StopSignalCase{"int_verbose", SIGINT, true},
                                         StopSignalCase{"hup_verbose", SIGHUP, true},
                                         StopSignalCase{"quit_verbose", SIGQUIT, true}),
                         [](const testing::TestParamInfo<StopSignalCase> &p) { return std::string(p.param.name); });

// Reads the terminal a few bytes at a time, slowly, until every process
// has closed it or the deadline passes.
std::string read_in_dribbles(int master, std::chrono::milliseconds deadline)
{
    std::string got;
    auto end = Clock::now() + deadline;
    while (Clock::now() < end) {
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[24];
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0)
            break;  // EIO: the last writer has closed its side
        got.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(2ms);
    }
    return got;
}

// stdout and stderr are one terminal, read in dribbles, with -v: a handler
// whose line waits too long drops it, and a line must never be cut and
// glued to the next. Every line is one of the server's own, whole.
TEST(DribbledTerminal, EveryLineIsWhole)
{
    Terminal terminal = open_terminal();
    ASSERT_TRUE(terminal.slave.valid()) << strerror(errno);
    termios modes{};
    tcgetattr(terminal.slave.get(), &modes);
    modes.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // lines as written, without carriage returns
    tcsetattr(terminal.slave.get(), TCSANOW, &modes);
    fill_terminal(terminal);

    Launch launch;
    launch.out = Stream::given;
    launch.out_fd = terminal.slave.get();
    launch.err = Stream::given;
    launch.err_fd = terminal.slave.get();
    std::string text;
    {
        ServerProcess server({"-v", "-s", "0"}, launch);
        terminal.slave.reset();
        std::thread reader([&] { text = read_in_dribbles(terminal.master.get(), 120s); });
        std::vector<std::thread> clients;
        std::atomic<int> served{0};
        for (int t = 0; t < 4; ++t)
            clients.emplace_back([&] {
                for (int i = 0; i < 100; ++i)
                    served += run_exchange(server.port, "hello") == welcome + howdy;
            });
        for (auto &t : clients)
            t.join();
        EXPECT_EQ(served.load(), 400);
        server.process->stop(SIGTERM);
        reader.join();
    }
    const std::regex whole(
        "|[1-9][0-9]* child started|pid=[1-9][0-9]* peer=127\\.0\\.0\\.1:[0-9]+ received=5 reply=howdy "
        "ms=[0-9]+|.*: [1-9][0-9]* lines dropped: the terminal took none in time");
    std::istringstream in(text);
    int lines = 0, bad = 0;
    std::string first_bad;
    for (std::string line; std::getline(in, line); ++lines) {
        if (std::regex_match(line, whole))
            continue;
        if (bad++ == 0)
            first_bad = line;
    }
    EXPECT_EQ(bad, 0) << bad << " of " << lines << " lines are not whole lines of the server's, such as '" << first_bad
                      << "'";
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "the last line is cut: '" << text.substr(text.rfind('\n') + 1)
                                                     << "'";
    std::printf("%d lines read in dribbles, all whole\n", lines);
}

// Opens count connections to the port without waiting for each, then waits
// until all have completed their handshake and sends hello on each.
std::vector<Fd> queue_clients(std::uint16_t port, int count)
{
    sockaddr_storage address;
    socklen_t length = make_address("127.0.0.1", port, &address);
    std::vector<Fd> clients;
    for (int i = 0; i < count; ++i) {
        Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), length) != 0 && errno != EINPROGRESS)
            return clients;
        clients.push_back(std::move(fd));
    }
    for (auto &fd : clients) {
        pollfd p = {fd.get(), POLLOUT, 0};
        if (poll(&p, 1, 10000) != 1)
            return {};
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len);
        if (error != 0)
            return {};
        int flags = fcntl(fd.get(), F_GETFL);
        fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
        send_all(fd.get(), "hello");
    }
    return clients;
}

// SIGQUIT with many connections queued, under a limit on descriptors.
struct QueueCase {
    const char *name;
    int queued;          // 0: as many as the kernel queues (its limit and one more)
    const char *nofile;  // prlimit's --nofile, or nullptr for the test's own
};

void PrintTo(const QueueCase &c, std::ostream *os) { *os << c.name; }

class GracefulStopQueueSize : public testing::TestWithParam<QueueCase> {};

TEST_P(GracefulStopQueueSize, EveryQueuedClientIsServed)
{
    const QueueCase &c = GetParam();
    rlim_t own = raise_own_descriptor_limit();
    int somaxconn = std::stoi(read_file("/proc/sys/net/core/somaxconn"));
    int count = c.queued != 0 ? c.queued : somaxconn + 1;
    if (own < static_cast<rlim_t>(count) + 64)
        GTEST_SKIP() << "the test may hold only " << own << " descriptors";

    std::uint16_t port = unused_port();
    std::vector<std::string> argv;
    if (c.nofile != nullptr)
        argv = {"/usr/bin/prlimit", std::string("--nofile=") + c.nofile};
    argv.insert(argv.end(), {server_path, "-s", "0", "-c", "64", std::to_string(port)});
    Launch launch = launch_of(argv);
    launch.out = Stream::null;
    Process server(launch);
    ASSERT_TRUE(eventually([&] { return is_listening(port); })) << server.err();

    // 64 clients that have their greeting and hold every place, so that
    // the listener takes nothing more, and all the others wait in the
    // kernel's queue when the stop comes.
    std::vector<Fd> holders;
    for (int i = 0; i < 64; ++i)
        holders.push_back(connect_to(port));
    ASSERT_EQ(count_seen(watch(holders, 30s), Seen::data), 64);
    std::vector<Fd> clients = queue_clients(port, count);
    ASSERT_EQ(static_cast<int>(clients.size()), count) << "the kernel did not queue them all";
    EXPECT_EQ(accept_queue(port), count);
    ::kill(server.pid(), SIGQUIT);
    for (auto &fd : holders)
        send_all(fd.get(), "hello");

    int served = 0, reset = 0;
    for (const Received &r : read_all_until_eof(clients, 120s)) {
        served += r.bytes == welcome + howdy && r.ended;
        reset += r.bytes.empty();
    }
    EXPECT_EQ(served, count) << reset << " of " << count << " queued clients got nothing; " << server.err();
    auto status = server.wait_for(60s);
    ASSERT_TRUE(status.has_value()) << "the graceful stop did not end";
    EXPECT_EQ(exit_code(*status), 0) << server.err();
    std::printf("%s: %d of %d queued clients served\n", c.name, served, count);
}

INSTANTIATE_TEST_SUITE_P(Table, GracefulStopQueueSize,
                         testing::Values(QueueCase{"two_thousand_soft_limit_1024", 2000, "1024:"},
                                         QueueCase{"two_thousand_hard_limit_1024", 2000, "1024:1024"},
                                         QueueCase{"kernel_queue_and_one_more", 0, nullptr}),
                         [](const testing::TestParamInfo<QueueCase> &p) { return std::string(p.param.name); });

// A graceful stop whose closing of the listening socket is held back by
// half a second (strace delays the listener's close calls), while clients
// keep connecting: each one whose connect succeeded is served; the others
// are refused. None has its handshake completed and is then closed or
// reset unserved.
TEST(GracefulStopDuringConnects, EveryHandshakeIsServedOrRefused)
{
    REQUIRE_PROGRAM(strace_path, "strace", "strace", true);
    ServerProcess server({"-s", "0"}, Launch{});
    Process strace(launch_of({strace_path, "-o", "/dev/null", "-p", std::to_string(listener_of(server.pid())), "-e",
                              "trace=close", "-e", "inject=close:delay_enter=500000"}));
    ASSERT_TRUE(eventually([&] {
        return read_file("/proc/" + std::to_string(listener_of(server.pid())) + "/status").find("TracerPid:\t0\n") ==
               std::string::npos;
    })) << "strace could not attach";

    ::kill(server.pid(), SIGQUIT);
    std::vector<std::thread> clients;
    std::vector<Outcome> outcomes(64, Outcome::timed_out);
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back(
            [&, i] { outcomes[static_cast<std::size_t>(i)] = try_exchange(server.port, 30s); });
        std::this_thread::sleep_for(10ms);
    }
    for (auto &t : clients)
        t.join();
    int served = 0, refused = 0, unserved = 0, cut = 0, timed_out = 0;
    for (Outcome o : outcomes) {
        served += o == Outcome::served;
        refused += o == Outcome::refused;
        unserved += o == Outcome::unserved;
        cut += o == Outcome::cut;
        timed_out += o == Outcome::timed_out;
    }
    EXPECT_EQ(unserved, 0) << "clients whose handshake completed and who were then closed or reset unserved";
    EXPECT_EQ(cut, 0);
    EXPECT_EQ(timed_out, 0);
    EXPECT_TRUE(server.process->wait_for(30s).has_value()) << "the graceful stop did not end";
    std::printf("64 clients during the stop: %d served, %d refused, %d unserved, %d cut, %d timed out\n", served,
                refused, unserved, cut, timed_out);
}

}  // namespace
