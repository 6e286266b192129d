// Races around a stop and the listener's own records, each made certain by
// delaying one call of one process: a stop right after a fork, a listener
// that shares its socket and loses the connection to another, a progress
// line cut short by a full disk, and a child that the server did not start.
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

using namespace greeting_test;

namespace {

const std::string welcome = "Welcome fair user\n";
const std::string howdy = "howdy there!\n";
const std::string server_path = SERVER_PATH;
const std::regex progress_line("[1-9][0-9]* child started");

const std::string strace_path = "/usr/bin/strace";

bool have_strace() { return access(strace_path.c_str(), X_OK) == 0; }

bool under_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::string(ci) == "true";
}

#define REQUIRE_STRACE()                               \
    do {                                               \
        if (!have_strace()) {                          \
            if (under_ci())                            \
                FAIL() << "strace is missing";         \
            GTEST_SKIP() << "strace is not installed"; \
        }                                              \
    } while (0)

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

int count_progress_lines(const std::string &text)
{
    int n = 0;
    for (const std::string &line : lines_of(text))
        n += std::regex_match(line, progress_line);
    return n;
}

// The traced program's pid: the one child of strace, once it has started it.
pid_t traced_child(pid_t strace_pid)
{
    pid_t child = 0;
    eventually([&] {
        auto children = live_children_of(strace_pid);
        if (children.empty())
            return false;
        child = children.front();
        // Started: exec has replaced strace's copy with the server.
        return read_file("/proc/" + std::to_string(child) + "/comm").rfind("server", 0) == 0;
    });
    return child;
}

// The listener forks, but the fork returns to it half a second late. The
// handler meanwhile serves the whole exchange, and the test stops the
// listener as soon as the client has its reply: the stop waits for the
// progress line of the handler that is already serving.
TEST(StopAfterFork, ProgressLineOfAServingHandlerIsWritten)
{
    REQUIRE_STRACE();
    std::uint16_t port = unused_port();
    std::string out_path = testing::TempDir() + "stop_after_fork.out";
    Launch launch = launch_of({strace_path, "-o", "/dev/null", "-e", "trace=clone", "-e",
                               "inject=clone:delay_exit=500000", server_path, std::to_string(port)});
    launch.out = Stream::given;
    Fd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    launch.out_fd = out.get();
    Process strace(launch);
    ASSERT_TRUE(eventually([&] { return is_listening(port); })) << strace.err();
    pid_t listener = traced_child(strace.pid());
    ASSERT_GT(listener, 0);

    EXPECT_EQ(run_exchange(port, "hello"), welcome + howdy);
    ::kill(listener, SIGTERM);
    // The listener ends once the delayed fork has returned and its line is out.
    auto status = strace.wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "the listener did not stop";
    EXPECT_EQ(count_progress_lines(read_file(out_path)), 1) << read_file(out_path);
}

// True while the process sleeps (in the listener's case: in its wait).
bool sleeping(pid_t pid) { return process_state(pid) == 'S'; }

// Two listeners share one passed socket. Both wake for a connection; one
// returns from its wait a second late, by which time the other has taken the
// connection. Its accept then finds nothing, and a stop must still reach it.
TEST(SharedSocket, ListenerThatLosesTheConnectionCanBeStopped)
{
    REQUIRE_STRACE();
    Fd listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&address), len), 0);
    ASSERT_EQ(listen(listener.get(), SOMAXCONN), 0);
    getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &len);
    std::uint16_t port = ntohs(address.sin_port);

    PassedSocketServer late({listener.get()}, port);
    PassedSocketServer quick({listener.get()}, port);
    ASSERT_TRUE(eventually([&] { return sleeping(late.pid()) && sleeping(quick.pid()); }));
    Process strace(launch_of({strace_path, "-o", "/dev/null", "-p", std::to_string(late.pid()), "-e",
                              "trace=ppoll", "-e", "inject=ppoll:delay_exit=1000000"}));
    ASSERT_TRUE(eventually([&] {
        return read_file("/proc/" + std::to_string(late.pid()) + "/status").find("TracerPid:\t0\n") ==
               std::string::npos;
    })) << "strace could not attach";
    ASSERT_TRUE(eventually([&] { return sleeping(late.pid()); }));

    // Only the late listener wakes for the connection; the quick one is
    // held until the late one's wait has returned ready and strace holds it
    // there (state 't'), and then takes the connection.
    ::kill(quick.pid(), SIGSTOP);
    ASSERT_TRUE(eventually([&] { return process_state(quick.pid()) == 'T'; }));
    Fd client = connect_to(port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(eventually([&] { return process_state(late.pid()) == 't'; }))
        << "the late listener did not wake for the connection";
    ::kill(quick.pid(), SIGCONT);
    ASSERT_TRUE(send_all(client.get(), "hello"));
    EXPECT_EQ(read_until_eof(client.get(), 10s), welcome + howdy);

    // Once strace lets it go, the late listener tries its accept and then
    // sleeps: in the wait, or (were the socket blocking) in the accept.
    ASSERT_TRUE(eventually([&] { return sleeping(late.pid()); }, 30s));
    ::kill(late.pid(), SIGTERM);
    EXPECT_TRUE(late.wait_for(10s).has_value()) << "a listener that lost the connection did not stop";
    ::kill(quick.pid(), SIGTERM);
    EXPECT_TRUE(quick.wait_for(10s).has_value());
}

// stdout is a file at a size limit that cuts the second progress line
// short; once the limit is lifted, the third line starts on a line of its
// own and does not run into the fragment.
TEST(TornLine, NextProgressLineStartsOnALineOfItsOwn)
{
    std::string out_path = testing::TempDir() + "torn_line.out";
    std::uint16_t port = unused_port();
    // One whole line of a pid of up to 7 digits, then a part of the next.
    // Only the soft limit is set, so that the test can lift it again.
    Launch launch = launch_of({"/usr/bin/prlimit", "--fsize=30:unlimited", server_path, std::to_string(port)});
    launch.out = Stream::given;
    Fd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    launch.out_fd = out.get();
    Process process(launch);
    ASSERT_TRUE(eventually([&] { return is_listening(port); })) << process.err();
    struct {
        std::uint16_t port;
        pid_t pid() const { return pid_; }
        pid_t pid_;
    } server{port, process.pid()};

    EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
    ASSERT_TRUE(eventually([&] { return count_progress_lines(read_file(out_path)) == 1; }));
    EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
    ASSERT_TRUE(eventually([&] { return read_file(out_path).size() == 30; })) << read_file(out_path);

    rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(server.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0) << strerror(errno);
    EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
    ASSERT_TRUE(eventually([&] { return count_progress_lines(read_file(out_path)) == 2; }))
        << read_file(out_path);

    std::vector<std::string> lines = lines_of(read_file(out_path));
    ASSERT_EQ(lines.size(), 3u) << read_file(out_path);
    EXPECT_TRUE(std::regex_match(lines[0], progress_line));
    // The middle line is the start of a progress line and no more.
    std::string whole = lines[1].substr(0, lines[1].find(' ')) + " child started";
    EXPECT_TRUE(!lines[1].empty() && lines[1] != whole && whole.rfind(lines[1], 0) == 0)
        << "not a fragment of a progress line: " << lines[1];
    EXPECT_TRUE(std::regex_match(lines[2], progress_line)) << read_file(out_path);
}

// A child that the server inherited across exec ends while the server holds
// MAX handlers; its end frees no place, so a third client still waits.
TEST(InheritedChild, ItsEndFreesNoPlace)
{
    std::uint16_t port = unused_port();
    std::string script = "exec sleep 600 & exec " + server_path + " -c 2 -s 0 " + std::to_string(port);
    Process server(launch_of({"/bin/sh", "-c", script}));
    ASSERT_TRUE(eventually([&] { return is_listening(port); })) << server.err();
    std::vector<pid_t> inherited = children_of(server.pid());
    ASSERT_EQ(inherited.size(), 1u);
    // The pace of this machine: the slowest of a few whole exchanges (the
    // inherited child keeps handler_cycle_time from seeing no child alive).
    Clock::duration cycle{};
    for (int i = 0; i < 3; ++i) {
        auto begun = Clock::now();
        ASSERT_EQ(run_exchange(port, "hello"), welcome + howdy);
        cycle = std::max(cycle, Clock::now() - begun);
    }

    std::vector<Fd> silent;
    silent.push_back(connect_to(port));
    silent.push_back(connect_to(port));
    for (Seen seen : watch(silent, 10s))
        ASSERT_EQ(seen, Seen::data);
    // The inherited child ends and the server collects it.
    ::kill(inherited.front(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !process_exists(inherited.front()); }, 10s));
    std::vector<Fd> third;
    third.push_back(connect_to(port));
    EXPECT_EQ(watch(third, std::chrono::ceil<std::chrono::milliseconds>(10 * cycle))[0], Seen::nothing) << "a third handler ran under -c 2";
    silent.front().reset();
    EXPECT_EQ(watch(third, 10s)[0], Seen::data);
}

}  // namespace
