// Loopback helpers for the black-box tests: a server process on a free
// port, raw client connections, scripted peers, and readings of a running
// process from /proc.
#ifndef GREETING_TEST_NET_H
#define GREETING_TEST_NET_H

#include "common.h"
#include "process.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace greeting_test {

// A connected TCP socket to 127.0.0.1:port, or an invalid Fd.
Fd connect_to(std::uint16_t port);

// The same from a chosen source address in 127.0.0.0/8 (such as
// "127.0.0.2"), so that one test can play several peers' addresses.
Fd connect_from(const std::string &source, std::uint16_t port);

// The socket address of an IPv4 or IPv6 address text and a port; returns
// its length. Throws std::invalid_argument for anything else.
socklen_t make_address(const std::string &address, std::uint16_t port, sockaddr_storage *out);

// A connected TCP socket to an IPv4 or IPv6 address, or an invalid Fd.
Fd connect_to_address(const std::string &address, std::uint16_t port);

// A connection made and accepted here, as a super-server would pass it on:
// the test keeps the client's end, a server started with -i gets the
// accepted one. Both invalid on failure.
struct AcceptedConnection {
    Fd client;
    Fd accepted;
};
AcceptedConnection accepted_connection(const std::string &address, int accept_flags = 0);

// Sends every byte (no SIGPIPE in the test); false on failure.
bool send_all(int fd, const std::string &bytes);

// Sets SO_LINGER 0, so that closing the socket resets the connection.
void set_reset_on_close(int fd);

// True when some socket listens on the TCP port (read from /proc/net/tcp),
// so readiness is seen without spending a connection on it.
bool is_listening(std::uint16_t port);

// A port on which nothing listens right now.
std::uint16_t unused_port();

// The address and port of a socket's own end, as its peer sees them:
// "127.0.0.1:50312" or "[::1]:50312".
std::string local_end_text(int fd);

// The server binary running on a free loopback port, ready to accept.
struct ServerProcess {
    explicit ServerProcess(Stream out = Stream::file, const std::string &binary = "",
                           std::optional<uid_t> uid = std::nullopt,
                           std::optional<rlim_t> process_limit = std::nullopt);
    // With options before PORT (such as {"-c", "40", "-s", "0"}) and the
    // streams and limits of the launch; its argv, if given, names only the
    // binary.
    ServerProcess(const std::vector<std::string> &options, Launch launch);
    std::unique_ptr<Process> process;
    std::uint16_t port = 0;
    // The process started, which signals go to, as a shell's would; its
    // listener is listener_of(pid()).
    pid_t pid() const { return process->pid(); }
};

// One server for a whole suite of tests that do not disturb each other:
// started before the suite's first test, ended after its last. Base is
// testing::Test or testing::TestWithParam<Case>.
template <typename Base, Stream out = Stream::file>
class SharedServer : public Base {
protected:
    static void SetUpTestSuite() { server_ = new ServerProcess(out); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    static std::uint16_t port() { return server_->port; }
    static inline ServerProcess *server_ = nullptr;
};

// The server run on sockets that the test passes to it as descriptors 3
// onwards, with LISTEN_PID and LISTEN_FDS (their number, unless listen_fds
// says otherwise), as a service manager does. Options go before PORT;
// stdout goes to /dev/null, stderr to a file. Killed and reaped at the end.
class PassedSocketServer {
public:
    PassedSocketServer(const std::vector<int> &sockets, std::uint16_t port,
                       const std::vector<std::string> &options = {}, const std::string &listen_fds = "");
    pid_t pid() const { return process_.pid(); }
    // Waits for the end until the deadline; its wait status, or nothing.
    std::optional<int> wait_for(std::chrono::milliseconds deadline) { return process_.wait_for(deadline); }
    std::string err() const { return process_.err(); }

private:
    Process process_;
};

// One exchange from the client's side: connect, send the message (and
// half-close when asked), then read everything up to the end of the stream.
// Without an end of stream before the deadline, "<no end of stream>" is
// appended to what came.
std::string run_exchange(std::uint16_t port, const std::string &message, bool half_close = false,
                         std::chrono::milliseconds deadline = 10s);

// The same to an IPv4 or IPv6 address.
std::string run_exchange_at(const std::string &address, std::uint16_t port, const std::string &message,
                            std::chrono::milliseconds deadline = 10s);

// The same from a chosen source address, as with connect_from.
std::string run_exchange_from(const std::string &source, std::uint16_t port,
                              const std::string &message, bool half_close = false,
                              std::chrono::milliseconds deadline = 10s);

// A peer that accepts one connection and plays its steps, given as data.
struct Step {
    enum Kind {
        send,
        receive,
        receive_all,
        pause,
        half_close,
        reset,
        close
    } kind;
    std::string bytes;                  // for send
    std::chrono::milliseconds time{0};  // for pause
};

class ScriptedPeer {
public:
    explicit ScriptedPeer(std::vector<Step> steps);
    ~ScriptedPeer();
    std::uint16_t port() const { return port_; }
    // Waits for the script to finish and returns what the peer received.
    std::string received();

private:
    Fd listener_;
    std::uint16_t port_ = 0;
    std::vector<Step> steps_;
    std::string received_;
    std::thread thread_;
};

// Threads that are joined when the group goes out of scope, also when an
// assertion leaves the test early.
class ThreadGroup {
public:
    ThreadGroup() = default;
    ThreadGroup(const ThreadGroup &) = delete;
    ThreadGroup &operator=(const ThreadGroup &) = delete;
    ~ThreadGroup() { join(); }
    template <typename F>
    void start(F &&f) { threads_.emplace_back(std::forward<F>(f)); }
    void join()
    {
        for (auto &t : threads_)
            if (t.joinable())
                t.join();
    }

private:
    std::vector<std::thread> threads_;
};

// Readings of a running process.
int open_descriptors(pid_t pid);
std::map<int, std::string> descriptors_of(pid_t pid);  // number -> link text
int lowest_free_descriptor(pid_t pid);
long resident_kib(pid_t pid);
long cpu_ticks(pid_t pid);                       // user + system time, in clock ticks
std::vector<pid_t> children_of(pid_t pid);       // zombies included
std::vector<pid_t> live_children_of(pid_t pid);  // zombies left out
char process_state(pid_t pid);                   // 'R', 'S', 'Z', ...; 0 when gone
bool process_exists(pid_t pid);

// A running server is two processes: the one started, which collects the
// handlers, and the listener, its first child; every other child of the
// first is a handler. The listener, waited for up to 10 s (0 when there is
// none by then), and the handlers of a server given by its first pid.
pid_t listener_of(pid_t server);
std::vector<pid_t> handlers_of_server(pid_t server);       // zombies included
std::vector<pid_t> live_handlers_of_server(pid_t server);  // zombies left out

// The length of the accept queue of the socket listening on the TCP port,
// read from /proc/net/tcp (rx_queue of a listening socket), or -1.
long accept_queue(std::uint16_t port);

// How long one exchange takes on this machine, from connect until its
// handler has ended (not until it is collected): the slowest of a few in
// turn. Every deadline that waits for handlers is a multiple of it, since
// machines differ tenfold in fork and exit times.
std::chrono::milliseconds handler_cycle_time(std::uint16_t port, pid_t server, int samples = 5);

// A deadline for `count` ended handlers to be gone: each is given ten times
// the measured cycle, and the listener collects them within a second.
std::chrono::milliseconds collection_deadline(std::chrono::milliseconds cycle, int count);

}  // namespace greeting_test

#endif
