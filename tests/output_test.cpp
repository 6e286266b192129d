// Tests of a listener whose output or socket is lost: stdout and stderr that
// cannot be written (a pipe without reader, /dev/full, a file at its size
// limit, a full pipe), a listening socket destroyed from outside, descriptors
// leaked by the parent, and the ways a listener is stopped.
#include "net.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <set>
#include <sstream>

using namespace greeting_test;

namespace {

// Where the listener's stdout or stderr goes.
enum class Sink {
    reader_gone_before_start,  // a pipe whose reading end is closed at once
    reader_gone_after_start,   // a pipe whose reader leaves later
    dev_full,                  // every write fails with ENOSPC
    size_limited_file,         // a file at RLIMIT_FSIZE: EFBIG and SIGXFSZ
    full_pipe,                 // a pipe nobody reads for a while
};

struct SinkCase {
    const char *name;
    int stream;  // 1: stdout, 2: stderr
    Sink sink;
};
void PrintTo(const SinkCase &c, std::ostream *os) { *os << c.name; }

constexpr rlim_t file_size_limit = 64;

// A pipe: the reading and the writing end.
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

// Sets up the sink for the stream in the launch. What the test must hold
// (the pipe's ends) goes into `pipe`.
void set_up_sink(const SinkCase &c, Launch &launch, Pipe &pipe)
{
    Stream &mode = c.stream == 1 ? launch.out : launch.err;
    int &given = c.stream == 1 ? launch.out_fd : launch.err_fd;
    switch (c.sink) {
    case Sink::reader_gone_before_start:
        pipe = make_pipe();
        pipe.read_end.reset();
        mode = Stream::given;
        given = pipe.write_end.get();
        break;
    case Sink::reader_gone_after_start:
        mode = Stream::pipe;
        break;
    case Sink::dev_full:
        pipe.write_end.reset(open("/dev/full", O_WRONLY | O_CLOEXEC));
        mode = Stream::given;
        given = pipe.write_end.get();
        break;
    case Sink::size_limited_file:
        mode = Stream::file;
        launch.file_size_limit = file_size_limit;
        break;
    case Sink::full_pipe:
        pipe = make_pipe();
        // A small pipe: the test fills it with few bytes.
        fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096);
        mode = Stream::given;
        given = pipe.write_end.get();
        break;
    }
}

// Fills the pipe up to its capacity with lines of filler.
void fill(const Pipe &pipe)
{
    int capacity = fcntl(pipe.write_end.get(), F_GETPIPE_SZ);
    int queued = 0;
    ioctl(pipe.read_end.get(), FIONREAD, &queued);
    std::string filler(static_cast<std::size_t>(capacity - queued), 'x');
    filler.back() = '\n';
    ASSERT_TRUE(write(pipe.write_end.get(), filler.data(), filler.size()) ==
                static_cast<ssize_t>(filler.size()));
}

// Makes the listener write on the stream. On stdout: a progress line, for
// an exchange. On stderr: the report that it has reached its limit of
// handlers (the server runs with -c 1), for a connection that holds the one
// handler and another that then waits; the first leaves, and the waiting
// one, which has sent its message, is added to `waiting`.
void provoke(int stream, std::uint16_t port, std::chrono::milliseconds cycle,
             std::vector<Fd> &waiting)
{
    if (stream == 1) {
        EXPECT_EQ(run_exchange(port, "hello"), welcome + howdy);
        return;
    }
    std::vector<Fd> holder;
    holder.push_back(connect_to(port));
    EXPECT_EQ(watch(holder, collection_deadline(cycle, 1))[0], Seen::data);
    waiting.push_back(connect_to(port));
    send_all(waiting.back().get(), "hello");
}

class LostOutput : public testing::TestWithParam<SinkCase> {};

// Lines that cannot be written are dropped, or wait until the pipe is read;
// either way the listener lives and serves the clients that come after.
TEST_P(LostOutput, ClientsAfterTheFailureAreServed)
{
    const SinkCase &c = GetParam();
    Launch launch;
    Pipe pipe;
    set_up_sink(c, launch, pipe);
    std::vector<std::string> options;
    if (c.stream == 2)
        options = {"-c", "1"};
    ServerProcess server(options, launch);
    const auto cycle = handler_cycle_time(server.port, server.pid());
    if (c.sink != Sink::full_pipe)
        pipe.write_end.reset();

    if (c.sink == Sink::full_pipe)
        fill(pipe);
    if (c.sink == Sink::reader_gone_after_start) {
        if (c.stream == 1)
            server.process->close_out_pipe();
        else
            server.process->close_err_pipe();
    }
    // The measuring exchanges may have been at the limit of -c 1: a new
    // stretch at the limit, which is reported again, begins a second later.
    if (c.stream == 2)
        std::this_thread::sleep_for(1500ms);

    // Stdout fails at once, or when a few lines have reached the file's size
    // limit; a full pipe blocks the listener in its write.
    std::vector<Fd> later;
    const int provocations = c.stream == 1 && c.sink != Sink::full_pipe ? 5 : 1;
    for (int i = 0; i < provocations; ++i)
        provoke(c.stream, server.port, cycle, later);
    for (int i = 0; i < 3; ++i) {
        later.push_back(connect_to(server.port));
        send_all(later.back().get(), "hello");
    }
    // A full stdout holds the progress lines back, and with them the
    // listener; the listener's reports on a full stderr are dropped, and
    // the clients are served while it is still full.
    bool waited = false;
    if (c.sink == Sink::full_pipe && c.stream == 1) {
        waited = count_seen(watch(later, 20 * cycle), Seen::nothing) == static_cast<int>(later.size());
        char buf[65536];
        EXPECT_GT(read(pipe.read_end.get(), buf, sizeof buf), 0);
    }

    for (auto &fd : later) {
        bool eof = false;
        EXPECT_EQ(read_until_eof(fd.get(), collection_deadline(cycle, 4), &eof), welcome + howdy);
        EXPECT_TRUE(eof);
    }
    if (c.sink == Sink::full_pipe && c.stream == 2) {
        char buf[65536];
        EXPECT_GT(read(pipe.read_end.get(), buf, sizeof buf), 0);
    }
    EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
    EXPECT_TRUE(server.process->running());
    if (c.stream == 1) {
        EXPECT_EQ(server.process->err(), "") << "the listener complained about stdout";
    }
    if (c.sink == Sink::size_limited_file) {
        EXPECT_LE((c.stream == 1 ? server.process->out() : server.process->err()).size(), file_size_limit);
    }
    if (c.sink == Sink::full_pipe)
        std::printf("full pipe on %s: new clients %s until it was read\n",
                    c.stream == 1 ? "stdout" : "stderr", waited ? "waited" : "did not wait");
    if (c.sink == Sink::full_pipe && c.stream == 1) {
        EXPECT_TRUE(waited) << "a full stdout no longer held the progress lines back";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LostOutput, testing::Values(
    SinkCase{"stdout_reader_gone_before_start", 1, Sink::reader_gone_before_start},
    SinkCase{"stdout_reader_gone_after_start", 1, Sink::reader_gone_after_start},
    SinkCase{"stdout_dev_full", 1, Sink::dev_full},
    SinkCase{"stdout_size_limited_file", 1, Sink::size_limited_file},
    SinkCase{"stdout_full_pipe", 1, Sink::full_pipe},
    SinkCase{"stderr_reader_gone_before_start", 2, Sink::reader_gone_before_start},
    SinkCase{"stderr_reader_gone_after_start", 2, Sink::reader_gone_after_start},
    SinkCase{"stderr_dev_full", 2, Sink::dev_full},
    SinkCase{"stderr_size_limited_file", 2, Sink::size_limited_file},
    SinkCase{"stderr_full_pipe", 2, Sink::full_pipe}),
    [](const testing::TestParamInfo<SinkCase> &p) { return p.param.name; });

// A listening socket destroyed from outside cannot come back: the listener
// says so once and ends with 255, so that a supervisor can start another.
TEST(LostSocket, DestroyedListeningSocketEndsTheListener)
{
    REQUIRE_PROGRAM(ss, "ss", "iproute2", false);
    ServerProcess server;
    const auto cycle = handler_cycle_time(server.port, server.pid());
    Finished killed = run_to_end(
        launch_of({ss, "-K", "-tln", "sport = :" + std::to_string(server.port)}));
    if (is_listening(server.port) && server.process->running())
        GTEST_SKIP() << "ss -K could not destroy the socket (it needs CAP_NET_ADMIN and a kernel "
                        "built with INET_DIAG_DESTROY): "
                     << killed.err;

    auto status = server.process->wait_for(collection_deadline(cycle, 1));
    ASSERT_TRUE(status.has_value()) << "the listener lives on without its socket";
    EXPECT_EQ(exit_code(*status), 255);
    EXPECT_EQ(server.process->err(), std::string("accept: ") + std::strerror(EINVAL) + "\n");
}

// The descriptors of a process as text, such as "0 1 2 socket": the
// standard ones by number, the others by kind.
std::string layout(const std::map<int, std::string> &fds)
{
    std::string text;
    for (const auto &entry : fds) {
        if (!text.empty())
            text += ' ';
        if (entry.first <= 2)
            text += std::to_string(entry.first);
        else if (entry.second.rfind("socket:", 0) == 0)
            text += "socket";
        else if (entry.second.rfind("pipe:", 0) == 0)
            text += "pipe";
        else
            text += std::to_string(entry.first) + "->" + entry.second;
    }
    return text;
}

// The link text of the one socket among the descriptors, or "".
std::string socket_of(const std::map<int, std::string> &fds)
{
    for (const auto &entry : fds)
        if (entry.first > 2 && entry.second.rfind("socket:", 0) == 0)
            return entry.second;
    return "";
}

// Descriptors that the parent leaked (without close-on-exec) reach neither
// the listener nor its handlers: each has its three standard streams and
// one socket, the listener its listening socket, a handler its connection.
TEST(InheritedDescriptors, NeitherListenerNorHandlerKeepsThem)
{
    Launch launch;
    launch.leaked_fds = {3, 10, 255};
    ServerProcess server({}, launch);
    const auto cycle = handler_cycle_time(server.port, server.pid());
    const auto listener_fds = descriptors_of(listener_of(server.pid()));
    // The listener reads the handlers' ends from a pipe whose other end the
    // first process holds, which keeps no listening socket, and the
    // handlers' notices that they have served from a pipe of its own.
    EXPECT_EQ(layout(listener_fds), "0 1 2 socket pipe pipe pipe");
    EXPECT_EQ(layout(descriptors_of(server.pid())), "0 1 2 pipe");

    std::vector<Fd> silent;
    silent.push_back(connect_to(server.port));
    ASSERT_EQ(watch(silent, collection_deadline(cycle, 1))[0], Seen::data);
    const auto handlers = live_handlers_of_server(server.pid());
    ASSERT_EQ(handlers.size(), 1u);
    const auto handler_fds = descriptors_of(handlers[0]);
    EXPECT_EQ(layout(handler_fds), "0 1 2 pipe socket");
    EXPECT_NE(socket_of(handler_fds), socket_of(listener_fds)) << "the handler holds the listening socket";
}

struct StopCase {
    const char *name;
    int signal_number;
    bool whole_group;  // as a terminal's Ctrl-C does, or kill PID
    bool busy_handler_finishes;
};
void PrintTo(const StopCase &c, std::ostream *os) { *os << c.name; }

class Stop : public testing::TestWithParam<StopCase> {};

// A signal to the listener alone stops it and lets a busy handler finish its
// exchange; a signal to the whole process group ends the handlers too, at
// once rather than at their receive time limit.
TEST_P(Stop, ListenerEndsAndBusyHandlersAsTheSignalReaches)
{
    const StopCase &c = GetParam();
    Launch launch;
    launch.own_process_group = true;
    ServerProcess server({}, launch);
    const auto cycle = handler_cycle_time(server.port, server.pid());
    std::vector<Fd> busy;
    busy.push_back(connect_to(server.port));
    ASSERT_EQ(watch(busy, collection_deadline(cycle, 1))[0], Seen::data);

    ASSERT_EQ(kill(c.whole_group ? -server.pid() : server.pid(), c.signal_number), 0);
    auto status = server.process->wait_for(collection_deadline(cycle, 1));
    ASSERT_TRUE(status.has_value()) << "the listener did not stop";
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal_number) << *status;
    EXPECT_FALSE(connect_to(server.port).valid()) << "a client connected to a stopped listener";

    // Well within the handler's 30 s receive limit.
    std::this_thread::sleep_for(10 * cycle);
    send_all(busy[0].get(), "hello");
    bool eof = false;
    EXPECT_EQ(read_until_eof(busy[0].get(), 10s, &eof), c.busy_handler_finishes ? howdy : "");
    EXPECT_TRUE(eof);
}

INSTANTIATE_TEST_SUITE_P(Table, Stop, testing::Values(
    StopCase{"kill_listener", SIGTERM, false, true},
    StopCase{"interrupt_listener", SIGINT, false, true},
    StopCase{"ctrl_c", SIGINT, true, false},
    StopCase{"kill_group", SIGTERM, true, false}),
    [](const testing::TestParamInfo<StopCase> &p) { return p.param.name; });

}  // namespace
