/*
 * Drives a server over real TCP sockets and observes it from outside through /proc. Connections
 * are opened by helpers that hand back an owning descriptor, and the exchange functions send a
 * message on one and return what came back as text. Servers are started on a port found free a
 * moment earlier, or on sockets passed in, while a scripted peer plays the other side from its own
 * thread. The process queries build on each other: the stat fields give states and parents, these
 * give children, and the children are told apart as listener and handlers by their order. What
 * they return is a snapshot that may be out of date at once, so waiting is done by asking
 * repeatedly.
 */
#include "net.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef SERVER_PATH
#error "SERVER_PATH must name the server binary"
#endif

namespace greeting_test {

namespace {

// Port and address are stored in network byte order. Port 0 leaves the choice to the kernel when
// the address is bound.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a;
    std::memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

}  // namespace

// Any failure gives an invalid Fd, and a socket already opened is closed on the way out.
// SOCK_CLOEXEC keeps the connection out of programs the test executes later; an inherited copy
// would hold the stream open after the test closed its own.
Fd connect_to(std::uint16_t port)
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(port);
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        return Fd();
    return fd;
}

Fd connect_from(const std::string &source, std::uint16_t port)
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return Fd();
    // The local port is chosen at connect, per destination, so that
    // thousands of connections from one address do not run out of ports.
    int one = 1;
    // Must be set before the bind below, which is where the kernel would otherwise reserve a port.
    setsockopt(fd.get(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    sockaddr_in from = loopback(0);
    // Replaces the loopback address put there by the line before. A malformed source throws,
    // unlike a failed bind or connect, which gives an invalid Fd.
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1)
        throw std::invalid_argument("not an IPv4 address: " + source);
    sockaddr_in to = loopback(port);
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return Fd();
    return fd;
}

// Repeats until every byte is handed to the kernel, since send may take only a part: if 4 of 10
// bytes go, the next call starts at offset 4. Empty input succeeds without a call. True does not
// mean that the peer has read anything.
bool send_all(int fd, const std::string &bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would by
        // default end the whole test program.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void set_reset_on_close(int fd)
{
    // Lingering switched on with a time of zero makes the close of a TCP connection send a reset
    // and drop unsent data, in place of the usual FIN.
    struct linger l = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Looks in the kernel's socket tables, so the server sees no probing connection that it would have
// to serve.
bool is_listening(std::uint16_t port)
{
    char wanted[8];
    // The tables write ports as four upper-case hex digits after a colon: port 8080 is ":1F90".
    // The colon and the fixed width make the comparison of the last five characters exact.
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream tcp(table);
        std::string line;
        std::getline(tcp, line);  // header
        while (std::getline(tcp, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            // State 0A is LISTEN. Without this test, an ordinary connection that uses the same
            // local port would match as well.
            if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0)
                return true;
        }
    }
    return false;
}

// Tries IPv4 first, then IPv6, and returns the length that belongs to the family found, for use in
// bind or connect. Names are not resolved: anything but a numeric address throws.
socklen_t make_address(const std::string &address, std::uint16_t port, sockaddr_storage *out)
{
    *out = sockaddr_storage{};
    auto *v4 = reinterpret_cast<sockaddr_in *>(out);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        return sizeof *v4;
    }
    if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof *v6;
    }
    throw std::invalid_argument("not an IP address: " + address);
}

Fd connect_to_address(const std::string &address, std::uint16_t port)
{
    sockaddr_storage to;
    // Comes before the socket call because the text decides the address family.
    socklen_t len = make_address(address, port, &to);
    Fd fd(socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr *>(&to), len) != 0)
        return Fd();
    return fd;
}

namespace {

Launch passed_socket_launch(const std::vector<int> &sockets, std::uint16_t port,
                            const std::vector<std::string> &options, const std::string &listen_fds)
{
    Launch launch = launch_of({SERVER_PATH});
    // The options go before the port, which stays the last argument.
    launch.argv.insert(launch.argv.end(), options.begin(), options.end());
    launch.argv.push_back(std::to_string(port));
    launch.out = Stream::null;
    launch.passed_fds = sockets;
    // By default the number announced is the number of sockets, "2" for two of them. A text given
    // by the caller replaces it unchanged, so it need not match.
    launch.listen_fds = listen_fds.empty() ? std::to_string(sockets.size()) : listen_fds;
    return launch;
}

}  // namespace

// Starts the process only. Nothing here waits for the port, unlike in ServerProcess, as the caller
// already holds the sockets.
PassedSocketServer::PassedSocketServer(const std::vector<int> &sockets, std::uint16_t port,
                                       const std::vector<std::string> &options,
                                       const std::string &listen_fds)
    : process_(passed_socket_launch(sockets, port, options, listen_fds))
{
}

// Binds to port 0 and reads back the port the kernel chose. The socket is closed on return, so the
// port is free again but not reserved, and callers must be ready to lose it.
std::uint16_t unused_port()
{
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    return ntohs(a.sin_port);
}

AcceptedConnection accepted_connection(const std::string &address, int accept_flags)
{
    // Carries port 0 into the bind; getsockname then overwrites it with the real port, which the
    // client connects to.
    sockaddr_storage where{};
    socklen_t len = make_address(address, 0, &where);
    Fd listener(socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid() || bind(listener.get(), reinterpret_cast<sockaddr *>(&where), len) != 0 ||
        listen(listener.get(), 1) != 0 || getsockname(listener.get(), reinterpret_cast<sockaddr *>(&where), &len) != 0)
        return {};
    AcceptedConnection c;
    c.client.reset(socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // The kernel completes the connection from the listen queue before anyone accepts it, so one
    // thread can connect first and accept afterwards.
    if (connect(c.client.get(), reinterpret_cast<sockaddr *>(&where), len) != 0)
        return {};
    // If this fails, accepted is invalid while client is still connected, so callers have to look
    // at both.
    c.accepted.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | accept_flags));
    return c;
}

// Packs its arguments into a Launch and delegates. An empty binary leaves argv empty, which the
// other constructor reads as SERVER_PATH.
ServerProcess::ServerProcess(Stream out, const std::string &binary, std::optional<uid_t> uid,
                             std::optional<rlim_t> process_limit)
    : ServerProcess({}, [&] {
          Launch launch;
          if (!binary.empty())
              launch.argv = {binary};
          launch.out = out;
          launch.uid = uid;
          launch.process_limit = process_limit;
          return launch;
      }())
{
}

ServerProcess::ServerProcess(const std::vector<std::string> &options, Launch launch)
{
    // Only the first element of the given argv is used; the arguments are built anew for each
    // attempt, because the port changes.
    const std::string binary = launch.argv.empty() ? SERVER_PATH : launch.argv[0];
    // Another program may take the chosen port between the look and the
    // bind; the server then ends with "bind", and another port is tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = unused_port();
        launch.argv = {binary};
        launch.argv.insert(launch.argv.end(), options.begin(), options.end());
        launch.argv.push_back(std::to_string(port));
        process = std::make_unique<Process>(launch);
        // An ended process stops the wait too, so a lost port costs milliseconds and not the full
        // ten seconds. The check that follows tells the two outcomes apart.
        bool ready = eventually([&] { return is_listening(port) || !process->running(); }, 10s, 2ms);
        if (ready && process->running())
            return;
        process.reset();
    }
    throw std::runtime_error("the server did not start listening");
}

namespace {

// Sends the message on a connected socket, half-closes when asked, and reads
// up to the end of the stream, as run_exchange describes.
std::string exchange_on(Fd fd, const std::string &message, bool half_close,
                        std::chrono::milliseconds deadline)
{
    // Failures come back as text in angle brackets, so a comparison with the expected reply fails
    // and shows the reason.
    if (!fd.valid())
        return "<connect failed>";
    // The result is not checked: the server may answer and close before it has taken the whole
    // message, and what it sent still counts.
    send_all(fd.get(), message);
    if (half_close)
        shutdown(fd.get(), SHUT_WR);
    bool eof = false;
    std::string got = read_until_eof(fd.get(), deadline, &eof);
    // Keeps what did arrive and marks that the deadline came before the end of the stream, so
    // "howdy there!\n" without a close differs from the same reply with one.
    return eof ? got : got + "<no end of stream>";
}

}  // namespace

// Takes part as an ordinary loopback client. The descriptor moves into exchange_on and is closed
// when that returns, so no connection outlives the call.
std::string run_exchange(std::uint16_t port, const std::string &message, bool half_close,
                         std::chrono::milliseconds deadline)
{
    return exchange_on(connect_to(port), message, half_close, deadline);
}

// Never half-closes, so the end of the stream has to come without the client ending its side
// first. A malformed address throws.
std::string run_exchange_at(const std::string &address, std::uint16_t port, const std::string &message,
                            std::chrono::milliseconds deadline)
{
    return exchange_on(connect_to_address(address, port), message, false, deadline);
}

// For tests where the client's own address matters. A source that cannot be bound reads as a
// failed connect.
std::string run_exchange_from(const std::string &source, std::uint16_t port,
                              const std::string &message, bool half_close,
                              std::chrono::milliseconds deadline)
{
    return exchange_on(connect_from(source, port), message, half_close, deadline);
}

// The peer already listens and knows its port when the constructor returns, so a client may
// connect at once. The thread starts last, after the members it uses are set, and it holds this,
// so the object must stay in place.
ScriptedPeer::ScriptedPeer(std::vector<Step> steps) : steps_(std::move(steps))
{
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (bind(listener_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        listen(listener_.get(), 1) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr *>(&a), &len) != 0)
        throw std::runtime_error("scripted peer cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
        struct pollfd p = {listener_.get(), POLLIN, 0};
        // Serves one connection at most. If none comes within ten seconds the script is dropped,
        // so joining the thread cannot hang on a missing client.
        if (poll(&p, 1, 10000) != 1)
            return;
        Fd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        for (const Step &step : steps_) {
            switch (step.kind) {
            case Step::send:
                send_all(conn.get(), step.bytes);
                break;
            // One read of whatever is there, at most 65536 bytes, not a whole message. Silence for
            // ten seconds adds nothing and the script goes on.
            case Step::receive: {
                struct pollfd r = {conn.get(), POLLIN, 0};
                if (poll(&r, 1, 10000) == 1) {
                    char buf[65536];
                    ssize_t n = recv(conn.get(), buf, sizeof buf, 0);
                    if (n > 0)
                        received_.append(buf, static_cast<std::size_t>(n));
                }
                break;
            }
            case Step::receive_all:
                received_ += read_until_eof(conn.get(), 10s);
                break;
            case Step::pause:
                std::this_thread::sleep_for(step.time);
                break;
            case Step::half_close:
                shutdown(conn.get(), SHUT_WR);
                break;
            case Step::reset:
                // The option has to be set before the close, which is what sends the reset.
                set_reset_on_close(conn.get());
                conn.reset();
                break;
            case Step::close:
                conn.reset();
                break;
            }
        }
    });
}

// A std::thread destroyed while joinable ends the program, so the script is waited for even if
// received was never called.
ScriptedPeer::~ScriptedPeer()
{
    if (thread_.joinable())
        thread_.join();
}

// Joins before reading, because the thread appends to received_ without a lock. The call thus
// blocks until the script is over; later calls return the same text.
std::string ScriptedPeer::received()
{
    if (thread_.joinable())
        thread_.join();
    return received_;
}

// Returns -1 when the directory cannot be opened. Asked about the calling process itself, the
// count includes the descriptor that opendir holds.
int open_descriptors(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            ++count;
    closedir(dir);
    return count;
}

// Maps each number to its link target, such as "socket:[1234]". A descriptor closed between
// listing and reading gets an empty text, and a missing process gives an empty map.
std::map<int, std::string> descriptors_of(pid_t pid)
{
    std::map<int, std::string> found;
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr)
        return found;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[4096];
        // readlink adds no terminating zero, so the string is built from the returned length.
        ssize_t n = readlink((path + "/" + entry->d_name).c_str(), target, sizeof target);
        found[std::atoi(entry->d_name)] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
    }
    closedir(dir);
    return found;
}

// Counts up to the first gap: with 0, 1, 2 and 4 open the answer is 3. A process that is gone also
// gives 0.
int lowest_free_descriptor(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd/";
    int fd = 0;
    while (access((path + std::to_string(fd)).c_str(), F_OK) == 0)
        ++fd;
    return fd;
}

// The line reads like "VmRSS:  1234 kB"; stol skips the blanks and stops before the unit. Without
// such a line, as for a zombie, the answer is -1.
long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

namespace {

// The fields of /proc/PID/stat after the command name, which may hold blanks.
std::vector<std::string> stat_fields(pid_t pid)
{
    std::string all = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::vector<std::string> fields;
    // The last parenthesis is sought because the name may hold some itself: "42 (a) b) S 1" gives
    // "S" and "1". The 2 below skips the parenthesis and the blank.
    auto close_paren = all.rfind(')');
    if (close_paren == std::string::npos)
        return fields;
    std::istringstream rest(all.substr(close_paren + 2));
    std::string f;
    while (rest >> f)
        fields.push_back(f);
    return fields;  // fields[0] is the state, fields[1] the parent pid
}

}  // namespace

// Adds user and system time in clock ticks. They are fields 14 and 15 of the stat line, and the
// list starts at field 3, hence 11 and 12.
long cpu_ticks(pid_t pid)
{
    auto f = stat_fields(pid);
    return f.size() > 12 ? std::stol(f[11]) + std::stol(f[12]) : -1;
}

namespace {

// Every process whose parent is pid, found by reading the parent field of
// every process in /proc. Slow: the machine's processes one by one.
std::vector<pid_t> children_by_scanning(pid_t pid)
{
    std::vector<pid_t> children;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return children;
    while (struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long candidate = std::strtol(entry->d_name, &end, 10);
        // Passes over entries that are not wholly a number, such as "self" or "meminfo".
        if (*end != '\0' || candidate <= 0)
            continue;
        auto f = stat_fields(static_cast<pid_t>(candidate));
        // A process that ended since the listing has no fields and is skipped.
        if (f.size() > 1 && std::stol(f[1]) == pid)
            children.push_back(static_cast<pid_t>(candidate));
    }
    closedir(dir);
    return children;
}

}  // namespace

// The kernel's own list of each thread's children, zombies included. A scan
// of /proc reads every process on the machine, which takes long enough in a
// sanitizer build that a handler living a fraction of a millisecond is
// listed and gone again before its turn comes; so the scan is only the
// fallback for a kernel without the list.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = opendir(tasks.c_str());
    if (dir == nullptr)
        return children;  // no such process, so no children
    // Tells a kernel without the lists from a process without children, whose lists open but are
    // empty.
    bool listed = false;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/children");
        if (!in)
            continue;
        listed = true;
        long child = 0;
        while (in >> child)
            children.push_back(static_cast<pid_t>(child));
    }
    closedir(dir);
    // A process that ended meanwhile also leaves nothing listed; the check spares it the slow
    // scan.
    if (!listed && access(("/proc/" + std::to_string(pid)).c_str(), F_OK) == 0)
        return children_by_scanning(pid);
    return children;
}

namespace {

// The processes that have not ended: no zombies, none gone.
std::vector<pid_t> alive_among(const std::vector<pid_t> &pids)
{
    std::vector<pid_t> live;
    for (pid_t pid : pids) {
        char state = process_state(pid);
        if (state != 0 && state != 'Z')
            live.push_back(pid);
    }
    return live;
}

}  // namespace

std::vector<pid_t> live_children_of(pid_t pid) { return alive_among(children_of(pid)); }

// Gives the state letter, 'Z' for a zombie, or a zero character when the process is gone.
char process_state(pid_t pid)
{
    auto f = stat_fields(pid);
    return f.empty() || f[0].empty() ? '\0' : f[0][0];
}

// Waits up to ten seconds for the first child. Returns 0 if none appears or the server is gone.
pid_t listener_of(pid_t server)
{
    pid_t listener = 0;
    eventually(
        [&] {
            std::vector<pid_t> children = children_of(server);
            listener = children.empty() ? 0 : children.front();
            return listener != 0 || !process_exists(server);
        },
        10s, 1ms);
    return listener;
}

// Takes the first child for the listener, so children 10, 12 and 15 give 12 and 15. Call it only
// while the listener is still the server's child. Zombies are included.
std::vector<pid_t> handlers_of_server(pid_t server)
{
    std::vector<pid_t> children = children_of(server);
    if (!children.empty())
        children.erase(children.begin());  // the listener
    return children;
}

std::vector<pid_t> live_handlers_of_server(pid_t server) { return alive_among(handlers_of_server(server)); }

// Times whole rounds, from connecting until no live handler is left, and keeps the slowest.
// Rounding up keeps a round of 0.3 ms from becoming zero.
std::chrono::milliseconds handler_cycle_time(std::uint16_t port, pid_t server, int samples)
{
    Clock::duration slowest{};
    for (int i = 0; i < samples; ++i) {
        auto begun = Clock::now();
        run_exchange(port, "hello");
        eventually([&] { return live_handlers_of_server(server).empty(); }, 30s, 1ms);
        slowest = std::max(slowest, Clock::now() - begun);
    }
    return std::chrono::ceil<std::chrono::milliseconds>(slowest);
}

// Scales with the measured speed: a cycle of 3 ms and 100 handlers give 1 s + 3 s = 4 s. The fixed
// second covers very small values.
std::chrono::milliseconds collection_deadline(std::chrono::milliseconds cycle, int count)
{
    return 1s + 10 * cycle * count;
}

bool process_exists(pid_t pid)
{
    // Signal 0 only checks. An error other than ESRCH, such as EPERM for another user's process,
    // still means it exists, and so does a zombie.
    return kill(pid, 0) == 0 || errno != ESRCH;
}

std::string local_end_text(int fd)
{
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len);
    char text[INET6_ADDRSTRLEN];
    if (local.ss_family == AF_INET) {
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&local);
        inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(v4->sin_port));
    }
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&local);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

// Reads the IPv4 table only, and returns -1 when nothing listens on the port there.
long accept_queue(std::uint16_t port)
{
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        // For a listening socket the part after the colon counts the connections waiting to be
        // accepted, in hex: "00000000:0000000A" gives 10.
        if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, wanted) == 0)
            return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return -1;
}

}  // namespace greeting_test
