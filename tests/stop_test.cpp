// Races around a stop and the listener's own records, each made certain by
// delaying one call of one process: a stop right after a fork, a listener
// that shares its socket and loses the connection to another, a progress
// line or report cut short by a full disk, and a child that the server did
// not start. Then the stops that an output stream must never block (a
// terminal that nobody reads, a background job on a terminal with tostop),
// and the graceful stop, which lets the handlers alive finish. Last, what a
// signal does to a handler process.
#include "net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

using namespace greeting_test;

namespace {

const std::string server_path = SERVER_PATH;

// strace attached to a running process with the options, once it holds it.
std::unique_ptr<Process> attach_strace(const std::string &strace_path, pid_t pid,
                                       const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {strace_path, "-o", "/dev/null", "-p", std::to_string(pid)};
    argv.insert(argv.end(), options.begin(), options.end());
    auto strace = std::make_unique<Process>(launch_of(argv));
    EXPECT_TRUE(eventually([&] {
        return read_file("/proc/" + std::to_string(pid) + "/status").find("TracerPid:\t0\n") == std::string::npos;
    })) << "strace could not attach";
    return strace;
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
    REQUIRE_PROGRAM(strace_path, "strace", "strace", true);
    std::uint16_t port = unused_port();
    TempFile out_file("stop-after-fork");
    const std::string &out_path = out_file.path;
    Launch launch = launch_of({server_path, std::to_string(port)});
    launch.out = Stream::given;
    Fd out(open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    launch.out_fd = out.get();
    Process server(launch);
    ASSERT_TRUE(eventually([&] { return is_listening(port); })) << server.err();
    pid_t listener = listener_of(server.pid());
    ASSERT_GT(listener, 0);
    auto strace = attach_strace(strace_path, listener, {"-e", "trace=clone", "-e", "inject=clone:delay_exit=500000"});

    EXPECT_EQ(run_exchange(port, "hello"), welcome + howdy);
    ::kill(server.pid(), SIGTERM);
    // The listener ends once the delayed fork has returned and its line is out.
    auto status = server.wait_for(10s);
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
    REQUIRE_PROGRAM(strace_path, "strace", "strace", true);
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
    ASSERT_TRUE(eventually([&] { return sleeping(listener_of(late.pid())) && sleeping(listener_of(quick.pid())); }));
    Process strace(launch_of({strace_path, "-o", "/dev/null", "-p", std::to_string(listener_of(late.pid())), "-e",
                              "trace=ppoll", "-e", "inject=ppoll:delay_exit=1000000"}));
    ASSERT_TRUE(eventually([&] {
        return read_file("/proc/" + std::to_string(listener_of(late.pid())) + "/status").find("TracerPid:\t0\n") ==
               std::string::npos;
    })) << "strace could not attach";
    ASSERT_TRUE(eventually([&] { return sleeping(listener_of(late.pid())); }));

    // Only the late listener wakes for the connection; the quick one is
    // held until the late one's wait has returned ready and strace holds it
    // there (state 't'), and then takes the connection.
    ::kill(listener_of(quick.pid()), SIGSTOP);
    ASSERT_TRUE(eventually([&] { return process_state(listener_of(quick.pid())) == 'T'; }));
    Fd client = connect_to(port);
    ASSERT_TRUE(client.valid());
    ASSERT_TRUE(eventually([&] { return process_state(listener_of(late.pid())) == 't'; }))
        << "the late listener did not wake for the connection";
    ::kill(listener_of(quick.pid()), SIGCONT);
    ASSERT_TRUE(send_all(client.get(), "hello"));
    EXPECT_EQ(read_until_eof(client.get(), 10s), welcome + howdy);

    // Once strace lets it go, the late listener tries its accept and then
    // sleeps: in the wait, or (were the socket blocking) in the accept.
    ASSERT_TRUE(eventually([&] { return sleeping(listener_of(late.pid())); }, 30s));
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
    TempFile out_file("torn-line");
    const std::string &out_path = out_file.path;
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
    ASSERT_EQ(prlimit(listener_of(server.pid()), RLIMIT_FSIZE, &unlimited, nullptr), 0) << strerror(errno);
    EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
    ASSERT_TRUE(eventually([&] { return count_progress_lines(read_file(out_path)) == 2; }))
        << read_file(out_path);

    std::vector<std::string> lines = lines_of(read_file(out_path));
    ASSERT_EQ(lines.size(), 3u) << read_file(out_path);
    EXPECT_TRUE(is_progress_line(lines[0]));
    // The middle line is the start of a progress line and no more.
    std::string whole = lines[1].substr(0, lines[1].find(' ')) + " child started";
    EXPECT_TRUE(!lines[1].empty() && lines[1] != whole && whole.rfind(lines[1], 0) == 0)
        << "not a fragment of a progress line: " << lines[1];
    EXPECT_TRUE(is_progress_line(lines[2])) << read_file(out_path);
}

// A child that the server inherited across exec ends while the server holds
// MAX handlers; its end frees no place, so a third client still waits.
TEST(InheritedChild, ItsEndFreesNoPlace)
{
    std::uint16_t port = unused_port();
    std::string script = "exec sleep 600 & exec " + server_path + " -c 2 -s 0 " + std::to_string(port);
    Process server(launch_of({"/bin/sh", "-c", script}));
    ASSERT_TRUE(eventually([&] { return is_listening(port); })) << server.err();
    // The server's children: the inherited one, listed first since it was
    // started first, and the listener.
    ASSERT_TRUE(eventually([&] { return children_of(server.pid()).size() == 2; })) << server.err();
    const std::vector<pid_t> inherited = {children_of(server.pid()).front()};
    ASSERT_EQ(read_file("/proc/" + std::to_string(inherited.front()) + "/comm"), "sleep\n");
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

// stderr is a file at a size limit that cuts the first per-source report
// short; once the limit is lifted, the next report starts on a line of its
// own instead of running into the fragment.
TEST(TornLine, NextReportStartsOnALineOfItsOwn)
{
    TempFile err_file("torn-report");
    const std::string &err_path = err_file.path;
    std::uint16_t port = unused_port();
    constexpr std::size_t cut = 20;
    Launch launch = launch_of({"/usr/bin/prlimit", "--fsize=" + std::to_string(cut) + ":unlimited", server_path,
                               "-s", "1", std::to_string(port)});
    launch.err = Stream::given;
    Fd err(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    launch.err_fd = err.get();
    Process server(launch);
    ASSERT_TRUE(eventually([&] { return is_listening(port); })) << read_file(err_path);

    // One silent client holds the source's one place; the next is refused
    // and reported.
    std::vector<Fd> holder;
    holder.push_back(connect_to(port));
    ASSERT_EQ(watch(holder, 10s)[0], Seen::data);
    EXPECT_EQ(run_exchange(port, "hello"), "");
    ASSERT_TRUE(eventually([&] { return read_file(err_path).size() == cut; })) << read_file(err_path);

    rlimit unlimited = {RLIM_INFINITY, RLIM_INFINITY};
    ASSERT_EQ(prlimit(listener_of(server.pid()), RLIMIT_FSIZE, &unlimited, nullptr), 0) << strerror(errno);
    // Reports come at most once a second: refuse clients until one is out.
    ASSERT_TRUE(eventually(
        [&] {
            run_exchange(port, "hello");
            return read_file(err_path).find("closed\n") != std::string::npos;
        },
        30s, 50ms))
        << read_file(err_path);

    std::string text = read_file(err_path);
    std::vector<std::string> lines = lines_of(text);
    ASSERT_EQ(lines.size(), 2u) << text;
    const std::string report_tail = ": 127.0.0.1 has 1 handlers running; its new connections are closed";
    std::string whole = server_path + report_tail;
    EXPECT_EQ(lines[0], whole.substr(0, cut)) << text;
    EXPECT_EQ(lines[1], whole) << text;
}

constexpr long write_call = 1;  // x86-64 system call numbers
constexpr long ppoll_call = 271;

// stdout is a terminal whose reader never reads. Clients come one at a
// time until the listener is blocked writing a progress line; a stop must
// still end it, by its signal.
TEST(StopWhateverStdout, TerminalThatNobodyReads)
{
    Terminal terminal = open_terminal();
    ASSERT_TRUE(terminal.slave.valid()) << strerror(errno);
    std::uint16_t port = unused_port();
    Launch launch = launch_of({server_path, std::to_string(port)});
    launch.out = Stream::given;
    launch.out_fd = terminal.slave.get();
    Process server(launch);
    ASSERT_TRUE(eventually([&] { return is_listening(port); })) << server.err();

    // A terminal holds a few kilobytes; 20,000 lines are far more than that.
    bool blocked = false;
    for (int i = 0; i < 20000 && !blocked; ++i) {
        ASSERT_EQ(run_exchange(port, "hello"), welcome + howdy);
        long call = -1;
        ASSERT_TRUE(eventually([&] {
            call = blocked_in(listener_of(server.pid()));
            return call == ppoll_call || call == write_call;
        }));
        blocked = call == write_call;
    }
    ASSERT_TRUE(blocked) << "the terminal never filled";

    auto sent = Clock::now();
    ::kill(server.pid(), SIGTERM);
    auto status = server.wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "a listener blocked on its terminal did not stop";
    std::printf("stopped %lld ms after SIGTERM\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
}

// The listener runs as a background job of a terminal with tostop: its
// first progress line stops it (SIGTTOU). A shell's "kill %job" sends
// SIGTERM and then SIGCONT to the job; the listener must end by SIGTERM.
TEST(StopWhateverStdout, BackgroundJobStoppedByTostop)
{
    Terminal terminal = open_terminal();
    ASSERT_TRUE(terminal.slave.valid()) << strerror(errno);
    std::uint16_t port = unused_port();
    std::string port_text = std::to_string(port);
    int pid_pipe[2];
    ASSERT_EQ(pipe2(pid_pipe, O_CLOEXEC), 0);
    Fd pid_in(pid_pipe[0]);
    Fd pid_out(pid_pipe[1]);

    // The session: a leader whose process group holds the terminal (the
    // shell), and the server in a process group of its own (the job).
    pid_t leader = fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) {
        setsid();
        int tty = open(terminal.slave_name.c_str(), O_RDWR);
        struct termios modes;
        if (tty < 0 || tcgetattr(tty, &modes) != 0)
            _exit(1);
        modes.c_lflag |= TOSTOP;
        tcsetattr(tty, TCSANOW, &modes);
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            dup2(tty, STDOUT_FILENO);
            execl(server_path.c_str(), server_path.c_str(), port_text.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        setpgid(job, job);
        if (write(pid_pipe[1], &job, sizeof job) != static_cast<ssize_t>(sizeof job))
            _exit(1);
        for (;;)
            pause();
    }
    struct Reaper {
        pid_t pid;
        pid_t job = 0;
        ~Reaper()
        {
            if (job > 0)
                ::kill(job, SIGKILL);
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    } reaper{leader};
    pid_out.reset();
    pid_t job = 0;
    ASSERT_EQ(read(pid_in.get(), &job, sizeof job), static_cast<ssize_t>(sizeof job));
    reaper.job = job;
    ASSERT_TRUE(eventually([&] { return is_listening(port); }));

    // The job's handler is stopped with it, so the client gets no reply.
    Fd client = connect_to(port);
    ASSERT_TRUE(send_all(client.get(), "hello"));
    ASSERT_TRUE(eventually([&] { return process_state(job) == 'T'; })) << "tostop did not stop the job";
    auto sent = Clock::now();
    ::kill(-job, SIGTERM);
    ::kill(-job, SIGCONT);
    // The job is the leader's child, not the test's: it has ended once it
    // is gone or a zombie.
    EXPECT_TRUE(eventually([&] {
        char state = process_state(job);
        return state == 0 || state == 'Z';
    }))
        << "the stopped job did not end; state " << process_state(job);
    std::printf("ended %lld ms after SIGTERM and SIGCONT\n", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent).count()));
}

// A server with one client that has its greeting and stays silent, sent
// SIGQUIT: the start of a graceful stop with a handler alive.
void begin_graceful_stop(const ServerProcess &server, std::vector<Fd> *client)
{
    client->push_back(connect_to(server.port));
    ASSERT_EQ(watch(*client, 10s)[0], Seen::data);
    ::kill(server.pid(), SIGQUIT);
}

// SIGQUIT: the listener stops taking connections at once, lets the client
// in the middle of its exchange finish, and then ends with status 0.
TEST(GracefulStop, HandlersAliveFinishThenTheListenerEnds)
{
    ServerProcess server;
    std::vector<Fd> client;
    begin_graceful_stop(server, &client);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(eventually([&] { return !is_listening(server.port); })) << "still listening";
    EXPECT_TRUE(server.process->running()) << "ended before its handler";
    ASSERT_TRUE(send_all(client[0].get(), "hello"));
    EXPECT_EQ(read_until_eof(client[0].get(), 10s), howdy);
    auto status = server.process->wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "the listener did not end after its last handler";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// During a graceful stop, SIGTERM still ends the listener at once, and the
// handler it leaves goes on serving its client.
TEST(GracefulStop, StopAtOnceOutranksIt)
{
    ServerProcess server;
    std::vector<Fd> client;
    begin_graceful_stop(server, &client);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return !is_listening(server.port); }));
    ::kill(server.pid(), SIGTERM);
    auto status = server.process->wait_for(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    ASSERT_TRUE(send_all(client[0].get(), "hello"));
    EXPECT_EQ(read_until_eof(client[0].get(), 10s), howdy);
}

// Connections already in the listening queue when SIGQUIT comes are
// served, not reset: with the one place taken by a silent client (which
// then finishes its exchange), and a crowd from one address, twice its
// per-source limit, queued while the listener is held stopped (SIGSTOP)
// so that all of them are in the queue when the stop comes. Each client
// sends its message right after connecting.
struct QueueCase {
    const char *name;
    std::vector<std::string> options;
    bool silent_holder;  // one client holds the place before the others come
    int queued;
};

void PrintTo(const QueueCase &c, std::ostream *os) { *os << c.name; }

class GracefulStopQueue : public testing::TestWithParam<QueueCase> {};

TEST_P(GracefulStopQueue, ConnectionsAlreadyQueuedAreServed)
{
    const QueueCase &c = GetParam();
    ServerProcess server(c.options, launch_of({}));
    std::vector<Fd> holder;
    if (c.silent_holder) {
        holder.push_back(connect_to(server.port));
        ASSERT_EQ(watch(holder, 10s)[0], Seen::data);
    }
    if (!c.silent_holder)
        ::kill(listener_of(server.pid()), SIGSTOP);
    std::vector<Fd> clients;
    for (int i = 0; i < c.queued; ++i) {
        clients.push_back(connect_to(server.port));
        ASSERT_TRUE(clients.back().valid());
        ASSERT_TRUE(send_all(clients.back().get(), "hello"));
    }
    ::kill(server.pid(), SIGQUIT);
    ::kill(listener_of(server.pid()), SIGCONT);
    EXPECT_TRUE(eventually([&] { return !is_listening(server.port); })) << "still listening";
    if (c.silent_holder) {
        ASSERT_TRUE(send_all(holder[0].get(), "hello"));
        EXPECT_EQ(read_until_eof(holder[0].get(), 10s), howdy);
    }
    int served = 0;
    for (auto &client : clients)
        served += read_until_eof(client.get(), 30s) == welcome + howdy;
    EXPECT_EQ(served, c.queued);
    auto status = server.process->wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "the listener did not end after its last handler";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

INSTANTIATE_TEST_SUITE_P(Table, GracefulStopQueue,
                         testing::Values(QueueCase{"at_the_total_limit", {"-c", "1"}, true, 5},
                                         QueueCase{"beyond_the_limit_of_their_source", {}, false, 64}),
                         [](const testing::TestParamInfo<QueueCase> &p) { return std::string(p.param.name); });

// With -v and a stderr that nobody reads, each handler's line is dropped
// after a bounded wait and the handler ends: every client is served, a
// graceful stop then ends, and a stop at once leaves no handler behind.
// The pipe is made as small as it goes, so that few lines fill it.
//
// A row of the tables below: the signal that stops the listener.
struct SignalCase {
    const char *name;
    int signal_number;
};

void PrintTo(const SignalCase &c, std::ostream *os) { *os << c.name; }

class StuckLog : public testing::TestWithParam<SignalCase> {};

TEST_P(StuckLog, HandlersDropTheirLineAndEnd)
{
    const SignalCase &c = GetParam();
    Launch launch;
    launch.out = Stream::null;
    launch.err = Stream::pipe;
    ServerProcess server({"-v", "-s", "0"}, launch);
    ASSERT_GT(fcntl(server.process->err_pipe(), F_SETPIPE_SZ, 4096), 0);
    constexpr int exchanges = 120;
    std::atomic<int> served{0};
    {
        ThreadGroup clients;
        for (int t = 0; t < 4; ++t)
            clients.start([&] {
                for (int i = 0; i < exchanges / 4; ++i)
                    served += run_exchange(server.port, "hello") == welcome + howdy;
            });
    }
    EXPECT_EQ(served, exchanges);
    std::vector<pid_t> handlers = live_handlers_of_server(server.pid());
    ::kill(server.pid(), c.signal_number);
    auto status = server.process->wait_for(30s);
    ASSERT_TRUE(status.has_value()) << "the listener did not end";
    if (c.signal_number == SIGQUIT) {
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    for (pid_t handler : handlers)
        EXPECT_TRUE(eventually([&] {
            char state = process_state(handler);
            return state == 0 || state == 'Z';
        },
                               30s))
            << "handler " << handler << " is still alive, state " << process_state(handler);
}

INSTANTIATE_TEST_SUITE_P(Table, StuckLog,
                         testing::Values(SignalCase{"graceful_stop_ends", SIGQUIT},
                                         SignalCase{"stop_at_once_leaves_no_handler", SIGTERM}),
                         [](const testing::TestParamInfo<SignalCase> &p) { return std::string(p.param.name); });

// Ctrl-\ in a terminal sends SIGQUIT to the whole process group: the
// listener stops taking connections, the handler in the middle of its
// exchange finishes it, and the listener then ends with 0.
TEST(GracefulStop, CtrlBackslashToTheGroupCutsOffNoClient)
{
    Launch launch;
    launch.own_process_group = true;
    ServerProcess server({}, launch);
    std::vector<Fd> client;
    client.push_back(connect_to(server.port));
    ASSERT_EQ(watch(client, 10s)[0], Seen::data);
    ASSERT_TRUE(eventually([&] { return live_handlers_of_server(server.pid()).size() == 1; }));
    ::kill(-server.pid(), SIGQUIT);
    ASSERT_TRUE(eventually([&] { return !is_listening(server.port); })) << "still listening";
    ASSERT_TRUE(send_all(client[0].get(), "hello"));
    EXPECT_EQ(read_until_eof(client[0].get(), 10s), howdy);
    auto status = server.process->wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "the listener did not end after its handler";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// True once the process catches the signal (its SigCgt mask in /proc).
bool catches(pid_t pid, int signal_number)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("SigCgt:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0;
    return false;
}

// A graceful stop that comes while the server is still starting ends it
// with status 0 once it is ready, not by SIGQUIT's default action. The
// start is held two seconds in one call: its first call in main (the look
// at descriptors 0 to 2, before the command line is read), or its bind.
// The server catches SIGQUIT from the first step of main; builds before
// caught it only once it listened, then only once the command line was read.
struct StartingCase {
    const char *name;
    const char *call;  // delayed the first time it is made
};

void PrintTo(const StartingCase &c, std::ostream *os) { *os << c.name; }

class GracefulStopWhileStarting : public testing::TestWithParam<StartingCase> {};

TEST_P(GracefulStopWhileStarting, EndsCleanly)
{
    REQUIRE_PROGRAM(strace_path, "strace", "strace", true);
    const StartingCase &c = GetParam();
    std::uint16_t port = unused_port();
    // The sanitizer build's leak check cannot run under a tracer; its end
    // with status 0 would run it.
    Process strace(launch_of({strace_path, "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                              std::string("trace=") + c.call, "-e",
                              std::string("inject=") + c.call + ":delay_exit=2000000:when=1", server_path,
                              std::to_string(port)}));
    pid_t server = traced_child(strace.pid());
    ASSERT_GT(server, 0);
    ASSERT_TRUE(eventually([&] { return catches(server, SIGQUIT); }))
        << "SIGQUIT is not caught before the " << c.call;
    EXPECT_FALSE(is_listening(port)) << "the start was not held";
    ::kill(server, SIGQUIT);
    auto status = strace.wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "the server did not stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << strace.err();
}

INSTANTIATE_TEST_SUITE_P(Table, GracefulStopWhileStarting,
                         testing::Values(StartingCase{"first_call_of_main", "fcntl"},
                                         StartingCase{"bind", "bind"}),
                         [](const testing::TestParamInfo<StartingCase> &p) { return std::string(p.param.name); });

// A stop that comes while the listener writes its line about the total
// limit is acted on at once, not after a handler ends. With -c 1 and the one
// place held by a silent client, the write of that line (the listener's
// second write, after the progress line) is held two seconds, and the stop
// is sent while the listener is held in it. The silent client is then still
// served: by the end of a graceful stop, or by its handler, which a stop
// at once leaves running.
class StopDuringLimitLine : public testing::TestWithParam<SignalCase> {};

// True while the traced process is held in a write to the descriptor.
bool held_in_write_to(pid_t pid, int fd)
{
    if (process_state(pid) != 't')
        return false;
    std::istringstream call(read_file("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    std::string first;
    call >> number >> first;
    return number == SYS_write && first == "0x" + std::to_string(fd);
}

TEST_P(StopDuringLimitLine, IsActedOnAtOnce)
{
    REQUIRE_PROGRAM(strace_path, "strace", "strace", true);
    const SignalCase &c = GetParam();
    // The sanitizer build's leak check cannot run under a tracer; the
    // listener's end with status 0 would run it.
    const std::uint16_t port = unused_port();
    Process server(launch_of({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", server_path, "-c", "1",
                              std::to_string(port)}));
    ASSERT_TRUE(eventually([&] { return is_listening(port); })) << server.err();
    const pid_t listener = listener_of(server.pid());
    ASSERT_GT(listener, 0);
    auto strace = attach_strace(strace_path, listener, {"-e", "trace=write", "-e", "inject=write:delay_enter=2000000:when=2"});
    std::vector<Fd> holder;
    holder.push_back(connect_to(port));
    ASSERT_EQ(watch(holder, 10s)[0], Seen::data);
    ASSERT_TRUE(eventually([&] { return held_in_write_to(listener, STDERR_FILENO); }))
        << "the line about the limit was not held";
    ::kill(server.pid(), c.signal_number);
    EXPECT_TRUE(eventually([&] { return !is_listening(port); })) << "still listening";
    if (c.signal_number != SIGQUIT) {
        auto status = server.wait_for(10s);
        ASSERT_TRUE(status.has_value()) << "the listener did not stop";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal_number) << *status;
    }
    ASSERT_TRUE(send_all(holder[0].get(), "hello"));
    EXPECT_EQ(read_until_eof(holder[0].get(), 10s), howdy);
    if (c.signal_number == SIGQUIT) {
        auto status = server.wait_for(10s);
        ASSERT_TRUE(status.has_value()) << "the listener did not end after its last handler";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, StopDuringLimitLine,
                         testing::Values(SignalCase{"graceful", SIGQUIT}, SignalCase{"at_once", SIGTERM}),
                         [](const testing::TestParamInfo<SignalCase> &p) { return std::string(p.param.name); });

// What a signal does to a handler process: what it would have done to the
// server as started, whatever the listener does with it, but for SIGQUIT,
// the graceful stop, which lets the handler finish its exchange. The handler has
// greeted its client when the signal comes; one that ends closes the
// connection unanswered, one that goes on answers the message as usual.
struct HandlerSignalCase {
    const char *name;
    int signal_number;
    bool ignored_at_start;  // as nohup, a shell's background job or systemd leave it
    bool handler_ends;
};

void PrintTo(const HandlerSignalCase &c, std::ostream *os) { *os << c.name; }

class HandlerSignal : public testing::TestWithParam<HandlerSignalCase> {};

// Whether a signal is still pending for the process (not yet delivered).
bool signal_pending(pid_t pid, int signal_number)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    unsigned long long pending = 0;
    while (std::getline(status, line))
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0)
            pending |= std::stoull(line.substr(7), nullptr, 16);
    return (pending >> (signal_number - 1) & 1) != 0;
}

TEST_P(HandlerSignal, ActsAsOnTheServerAsStarted)
{
    const HandlerSignalCase &c = GetParam();
    Launch launch;
    if (c.ignored_at_start)
        launch.ignored_signals = {c.signal_number};
    ServerProcess server({}, launch);

    std::vector<Fd> client;
    client.push_back(connect_to(server.port));
    ASSERT_EQ(watch(client, 10s)[0], Seen::data);
    std::vector<pid_t> handlers;
    ASSERT_TRUE(eventually([&] {
        handlers = live_handlers_of_server(server.pid());
        return handlers.size() == 1;
    }));
    ::kill(handlers[0], c.signal_number);

    if (c.handler_ends) {
        EXPECT_TRUE(eventually([&] { return live_handlers_of_server(server.pid()).empty(); }))
            << "the handler did not end";
        EXPECT_EQ(read_until_eof(client[0].get(), 10s), "");
    } else {
        // Delivered (or dropped) before the message goes out, so that the
        // handler has met the signal when it answers.
        ASSERT_TRUE(eventually([&] { return !signal_pending(handlers[0], c.signal_number); }));
        ASSERT_TRUE(send_all(client[0].get(), "hello"));
        EXPECT_EQ(read_until_eof(client[0].get(), 10s), howdy);
    }
    // The listener serves on either way.
    EXPECT_TRUE(server.process->running());
    EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
}

INSTANTIATE_TEST_SUITE_P(Table, HandlerSignal, testing::Values(
    HandlerSignalCase{"sigterm", SIGTERM, false, true},
    HandlerSignalCase{"sigint", SIGINT, false, true},
    HandlerSignalCase{"sighup_ignored_at_start", SIGHUP, true, false},
    HandlerSignalCase{"sigquit_finishes_the_exchange", SIGQUIT, false, false},
    HandlerSignalCase{"sigquit_ignored_at_start", SIGQUIT, true, false},
    HandlerSignalCase{"sigpipe", SIGPIPE, false, true},
    HandlerSignalCase{"sigpipe_ignored_at_start", SIGPIPE, true, false},
    HandlerSignalCase{"sigxfsz_ignored_at_start", SIGXFSZ, true, false},
    HandlerSignalCase{"sigchld", SIGCHLD, false, false}),
    [](const testing::TestParamInfo<HandlerSignalCase> &p) { return p.param.name; });

// The process started and the listener end together, however one of them
// ends: the first process ends as the listener did (by its signal, without
// a core of its own), and the listener does not outlive the first process,
// which collects its handlers. Meanwhile a handler is the first process's
// child, not the listener's.
struct EndCase {
    const char *name;
    bool to_first;  // the signal goes to the first process, not the listener
    int signal_number;
};
void PrintTo(const EndCase &c, std::ostream *os) { *os << c.name; }

class FirstProcessAndListener : public testing::TestWithParam<EndCase> {};

TEST_P(FirstProcessAndListener, EndTogether)
{
    const EndCase &c = GetParam();
    // No core file from the listener wherever the test runs.
    rlimit no_core = {0, 0}, core_before{};
    getrlimit(RLIMIT_CORE, &core_before);
    no_core.rlim_max = core_before.rlim_max;
    setrlimit(RLIMIT_CORE, &no_core);
    ServerProcess server({}, Launch{});
    setrlimit(RLIMIT_CORE, &core_before);
    const pid_t listener = listener_of(server.pid());
    ASSERT_GT(listener, 0);
    std::vector<Fd> silent;
    silent.push_back(connect_to(server.port));
    ASSERT_EQ(watch(silent, 10s)[0], Seen::data);
    ASSERT_TRUE(eventually([&] { return live_handlers_of_server(server.pid()).size() == 1; }));
    EXPECT_TRUE(children_of(listener).empty()) << "a handler is the listener's child";

    ::kill(c.to_first ? server.pid() : listener, c.signal_number);
    auto status = server.process->wait_for(10s);
    ASSERT_TRUE(status.has_value()) << "the first process did not end";
    if (!c.to_first) {
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal_number && !WCOREDUMP(*status))
            << *status;
    }
    // Gone, or a zombie that nobody has collected yet: either way it serves
    // nobody and holds no socket.
    EXPECT_TRUE(eventually([&] {
        char state = process_state(listener);
        return state == 0 || state == 'Z';
    })) << "the listener outlived the first process";
    EXPECT_TRUE(eventually([&] { return !is_listening(server.port); }));
    // The handler serves its client to the end all the same.
    ASSERT_TRUE(send_all(silent[0].get(), "hello"));
    EXPECT_EQ(read_until_eof(silent[0].get(), 10s), howdy);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstProcessAndListener,
                         testing::Values(EndCase{"listener_killed", false, SIGKILL},
                                         EndCase{"listener_stopped_at_once", false, SIGTERM},
                                         EndCase{"listener_ended_by_an_uncaught_signal", false, SIGUSR1},
                                         EndCase{"listener_ended_by_a_core_dumping_signal", false, SIGABRT},
                                         EndCase{"first_process_killed", true, SIGKILL}),
                         [](const testing::TestParamInfo<EndCase> &p) { return std::string(p.param.name); });

}  // namespace
