// Several servers behind HAProxy, with the shipped configuration as the
// one-machine demo deploy/haproxy/cluster.sh runs it: the load spreads over
// the instances, the health checks read the greeting, an instance can be
// drained and restarted without losing an exchange (and a socket-activated
// one restarted without draining), a crashed instance costs at most the
// connections waiting in its queue, full instances queue new clients, and
// the instances, which learn each client's address from the balancer's
// PROXY header, hold one client address to their per-address limit, over
// IPv4 and IPv6, and log it behind via= the balancer. Each step waits for
// the balancer's own state (its runtime API) before the next. Everything
// runs on loopback; every process is ended by pid.
#include "net.h"
#include "process.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#ifndef CLUSTER_SCRIPT
#error "CLUSTER_SCRIPT must name deploy/haproxy/cluster.sh"
#endif
#ifndef GREETING_LOAD_PATH
#error "GREETING_LOAD_PATH must name the load generator"
#endif
#ifndef SOCKET_HOLDER_PATH
#error "SOCKET_HOLDER_PATH must name the socket activation tests' socket holder"
#endif

namespace greeting_test {
namespace {

// The servers behind the balancer keep their default per-address limit:
// cluster.sh gives each -p 127.0.0.1, the balancer's address, whose PROXY
// headers name the clients. A server the test starts again by itself
// behind the balancer trusts it the same way.
const std::string balanced_options;
const std::vector<std::string> restarted_options = {"-p", "127.0.0.1"};
constexpr int concurrency = 16;

// Sends one command to HAProxy's runtime API and returns its answer; "" when
// the socket does not answer.
std::string runtime_api(const std::string &socket_path, const std::string &command)
{
    Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (socket_path.size() >= sizeof address.sun_path)
        return "";
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        !send_all(fd.get(), command + "\n"))
        return "";
    return read_until_eof(fd.get(), 5s);
}

// The pieces of the text between separators.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    std::istringstream in(text);
    std::string part;
    while (std::getline(in, part, separator))
        parts.push_back(part);
    return parts;
}

// One server's line of "show stat".
struct ServerStat {
    std::string status;  // "UP", "DOWN", "DRAIN", "UP 1/2", ...
    std::string check;   // last check status, such as "L7OK"
    long current = 0;    // connections now (scur)
    long total = 0;      // connections so far (stot)
    long downs = 0;      // times marked down (chkdown)
    long retries = 0;    // connections retried elsewhere (wredis)
};

// One line of the CSV of "show stat": its proxy and server (or "BACKEND"),
// and its fields by the header's names, as far as the line has them.
struct StatLine {
    std::string proxy, server;
    std::map<std::string, std::string> field;
};

std::vector<StatLine> stat_lines(const std::string &csv)
{
    std::vector<StatLine> found;
    std::vector<std::string> names;
    for (const std::string &line : lines_of(csv)) {
        if (line.rfind("# ", 0) == 0) {
            names = split(line.substr(2), ',');
            continue;
        }
        auto f = split(line, ',');
        if (names.empty() || f.size() < 2)
            continue;
        StatLine s{f[0], f[1], {}};
        for (std::size_t i = 0; i < f.size() && i < names.size(); ++i)
            s.field[names[i]] = f[i];
        found.push_back(s);
    }
    return found;
}

// A number of a stat line; fields that do not apply are empty, and count
// as 0.
long number(const StatLine &s, const std::string &name)
{
    auto at = s.field.find(name);
    return std::stol("0" + (at == s.field.end() ? std::string() : at->second));
}

// The servers of the backend "greeting" in the CSV of "show stat", by name.
std::map<std::string, ServerStat> parse_stats(const std::string &csv)
{
    std::map<std::string, ServerStat> servers;
    for (const StatLine &line : stat_lines(csv)) {
        if (line.proxy != "greeting" || line.server == "BACKEND" || line.field.count("check_status") == 0)
            continue;
        ServerStat s;
        s.status = line.field.at("status");
        // "* L7OK": the same, with a check running now.
        s.check = line.field.at("check_status");
        if (s.check.rfind("* ", 0) == 0)
            s.check.erase(0, 2);
        s.current = number(line, "scur");
        s.total = number(line, "stot");
        s.downs = number(line, "chkdown");
        s.retries = number(line, "wredis");
        servers[line.server] = s;
    }
    return servers;
}

// The connections waiting in the backend's queue (qcur of its BACKEND
// line in "show stat"), or -1.
long backend_queue(const std::string &csv)
{
    for (const StatLine &line : stat_lines(csv))
        if (line.proxy == "greeting" && line.server == "BACKEND" && line.field.count("qcur") != 0)
            return number(line, "qcur");
    return -1;
}

// True when nothing more has come on the connection: no byte, no end.
bool nothing_more(int fd)
{
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) == -1 && errno == EAGAIN;
}

// Sends a message on an open connection, half-closes it and reads to the
// end of the stream.
std::string finish_exchange(int fd, const std::string &message, std::chrono::milliseconds deadline)
{
    if (!send_all(fd, message) || shutdown(fd, SHUT_WR) != 0)
        return "<send failed>";
    return read_until_eof(fd, deadline);
}

// A TCP connection to [::1]:port, or an invalid Fd.
Fd connect_ipv6_loopback(std::uint16_t port)
{
    Fd fd(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 to;
    std::memset(&to, 0, sizeof to);
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(port);
    to.sin6_addr = in6addr_loopback;
    if (!fd.valid() || connect(fd.get(), reinterpret_cast<sockaddr *>(&to), sizeof to) != 0)
        return Fd();
    return fd;
}

// One line of /proc/net/tcp or tcp6: local address and port, remote port,
// state and socket inode.
struct SocketLine {
    std::string address;  // hex, as the kernel prints it
    std::uint16_t port = 0;
    std::uint16_t remote_port = 0;
    std::string state;  // "0A" for listening
    std::string inode;
    bool ipv6 = false;
};

std::vector<SocketLine> tcp_sockets()
{
    std::vector<SocketLine> sockets;
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            auto colon = local.find(':');
            auto remote_colon = remote.find(':');
            if (colon == std::string::npos || remote_colon == std::string::npos)
                continue;
            SocketLine s;
            s.address = local.substr(0, colon);
            s.port = static_cast<std::uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
            s.remote_port = static_cast<std::uint16_t>(std::stoul(remote.substr(remote_colon + 1), nullptr, 16));
            s.state = state;
            s.inode = inode;
            s.ipv6 = s.address.size() == 32;
            sockets.push_back(s);
        }
    }
    return sockets;
}

// True for a loopback address as /proc/net/tcp{,6} prints it: 127.0.0.0/8,
// ::1, or ::ffff:127.x.y.z (each 32-bit word in host byte order).
bool is_loopback(const SocketLine &s)
{
    if (!s.ipv6)
        return s.address.size() == 8 && s.address.compare(6, 2, "7F") == 0;
    return s.address == "00000000000000000000000001000000" ||
           (s.address.compare(0, 24, "0000000000000000FFFF0000") == 0 && s.address.compare(30, 2, "7F") == 0);
}

// True when something listens on the port, and only on loopback addresses.
bool listens_on_loopback_only(std::uint16_t port)
{
    bool any = false;
    for (const auto &s : tcp_sockets()) {
        if (s.port != port || s.state != "0A")
            continue;
        any = true;
        if (!is_loopback(s))
            return false;
    }
    return any;
}

// The connections a listener holds that it has accepted but not yet handed
// to a handler: its sockets other than the listening one.
long accepted_not_handed(pid_t listener)
{
    long sockets = 0;
    for (const auto &[fd, link] : descriptors_of(listener))
        sockets += link.rfind("socket:", 0) == 0 ? 1 : 0;
    return std::max(0L, sockets - 1);
}

// What one greeting_load run reported.
struct LoadResult {
    long exchanges = 0;
    long failed = 0;
    int status = -1;  // the exit code: 0 all right, 1 some exchange failed
};

// Reads greeting_load's line "exchanges=N ... failed=F" (-1 for a field
// that is missing).
LoadResult parse_load(const std::string &out, int status)
{
    LoadResult r;
    r.status = status;
    auto field = [&](const std::string &name) {
        auto at = out.find(name + "=");
        return at == std::string::npos ? -1L : std::stol(out.substr(at + name.size() + 1));
    };
    r.exchanges = field("exchanges");
    r.failed = field("failed");
    return r;
}

// Runs greeting_load to its end (killed at the deadline, status -1 then).
LoadResult run_load(std::uint16_t port, int count, std::chrono::milliseconds deadline)
{
    Process load(launch_of({GREETING_LOAD_PATH, std::to_string(port), std::to_string(concurrency),
                            std::to_string(count)}));
    auto status = load.wait_for(deadline);
    if (!status)
        return LoadResult{};
    return parse_load(load.out(), exit_code(*status));
}

// N servers behind HAProxy, as cluster.sh runs them, in a run directory of
// the test's own. Stopped with SIGTERM, as an operator stops it, so that the
// script ends what it started.
class Cluster {
public:
    // extra_env: more VARIABLE=value words for the script, such as
    // "GREETING_BIND=::".
    Cluster(int instances, const std::string &server_options, std::vector<std::string> extra_env = {})
        : instances_(instances), extra_env_(std::move(extra_env))
    {
        char dir[] = "/tmp/haproxy-test-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            throw std::runtime_error("mkdtemp");
        run_dir_ = dir;
        // Another program may take one of the ports between the look and
        // the binds; the script then fails, and other ports are tried.
        for (int attempt = 0; attempt < 20 && !script_; ++attempt)
            try_start(server_options);
        if (!script_) {
            std::error_code ignored;
            std::filesystem::remove_all(run_dir_, ignored);
            throw std::runtime_error("the cluster did not start");
        }
    }

    ~Cluster()
    {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(run_dir_, ignored);
    }

    Cluster(const Cluster &) = delete;
    Cluster &operator=(const Cluster &) = delete;

    std::uint16_t port() const { return port_; }
    std::uint16_t instance_port(int i) const { return static_cast<std::uint16_t>(port_ + i); }
    static std::string name(int i) { return "s" + std::to_string(i); }
    pid_t instance_pid(int i) const { return pid_in(run_dir_ + "/" + name(i) + ".pid"); }
    pid_t balancer_pid() const { return pid_in(run_dir_ + "/haproxy.pid"); }
    const std::string &run_dir() const { return run_dir_; }
    std::string log(int i) const { return read_file(run_dir_ + "/" + name(i) + ".log"); }
    std::string admin(const std::string &command) const
    {
        return runtime_api(run_dir_ + "/admin.sock", command);
    }
    std::map<std::string, ServerStat> stats() const { return parse_stats(admin("show stat")); }
    ServerStat stat(int i) const { return stats()[name(i)]; }

    // True when every instance is up and its last check read the greeting.
    bool all_up() const
    {
        auto s = stats();
        for (int i = 1; i <= instances_; ++i)
            if (s[name(i)].status != "UP" || s[name(i)].check != "L7OK")
                return false;
        return true;
    }

    // Stops the script with SIGTERM and returns its exit code.
    int stop()
    {
        if (!script_ || stopped_)
            return stopped_status_;
        stopped_ = true;
        stopped_status_ = exit_code(script_->stop(SIGTERM));
        return stopped_status_;
    }

    pid_t script_pid() const { return script_->pid(); }
    std::string script_output() const { return script_->out() + script_->err(); }

private:
    static pid_t pid_in(const std::string &path)
    {
        std::string text = read_file(path);
        return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    }

    bool ports_free(std::uint16_t base) const
    {
        if (base + instances_ > 65535)
            return false;
        for (int i = 1; i <= instances_; ++i)
            if (is_listening(static_cast<std::uint16_t>(base + i)))
                return false;
        return true;
    }

    void try_start(const std::string &server_options)
    {
        std::uint16_t base = unused_port();
        if (!ports_free(base))
            return;
        std::vector<std::string> argv = {"/usr/bin/env", std::string("SERVER=") + SERVER_PATH,
                                         "SERVER_OPTIONS=" + server_options, "HAPROXY=" + find_program("haproxy"),
                                         "RUN_DIR=" + run_dir_};
        // As docs/cluster.md says for the balancer's maxconn: one less
        // than the handlers an instance may run, the health check's.
        std::smatch m;
        if (std::regex_search(server_options, m, std::regex("-c ([0-9]+)")))
            argv.push_back("GREETING_SERVER_MAXCONN=" + std::to_string(std::stoi(m[1]) - 1));
        argv.insert(argv.end(), extra_env_.begin(), extra_env_.end());
        argv.insert(argv.end(), {"/bin/bash", CLUSTER_SCRIPT, std::to_string(instances_), std::to_string(base)});
        auto script = std::make_unique<Process>(launch_of(argv));
        auto ready = [&] { return script->out().find("balancer on") != std::string::npos; };
        eventually([&] { return ready() || !script->running(); }, 60s);
        if (!ready() || !script->running()) {
            script->stop(SIGTERM);  // the script ends what it started
            return;
        }
        script_ = std::move(script);
        port_ = base;
        if (!eventually([this] { return all_up(); }, 60s)) {
            std::string why = "the instances did not come up: " + admin("show stat");
            stop();  // no destructor runs when the constructor throws
            std::error_code ignored;
            std::filesystem::remove_all(run_dir_, ignored);
            throw std::runtime_error(why);
        }
    }

    int instances_;
    std::vector<std::string> extra_env_;
    std::string run_dir_;
    std::uint16_t port_ = 0;
    std::unique_ptr<Process> script_;
    bool stopped_ = false;
    int stopped_status_ = -1;
};

// Load batches run one after another through the balancer until stopped, so
// that whatever the test does meanwhile meets running exchanges, however
// fast the machine is.
class LoadLoop {
public:
    LoadLoop(std::uint16_t port, int batch, std::chrono::milliseconds batch_deadline)
    {
        thread_ = std::thread([this, port, batch, batch_deadline] {
            while (!stop_) {
                LoadResult r = run_load(port, batch, batch_deadline);
                std::lock_guard<std::mutex> lock(mutex_);
                if (r.status != 0 && r.status != 1)
                    problems_ += "a load batch ended badly or hung\n";
                totals_.exchanges += std::max(0L, r.exchanges);
                totals_.failed += std::max(0L, r.failed);
                ++batches_;
            }
        });
    }
    ~LoadLoop() { stop(); }
    LoadLoop(const LoadLoop &) = delete;
    LoadLoop &operator=(const LoadLoop &) = delete;

    // Batches finished so far.
    int batches()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_;
    }

    // Waits for `more` batches to finish after this call.
    bool wait_batches(int more, std::chrono::milliseconds deadline)
    {
        int target = batches() + more;
        return eventually([&] { return batches() >= target; }, deadline);
    }

    // Ends the loop after the running batch; the totals of every batch.
    LoadResult stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        totals_.status = problems_.empty() ? 0 : -1;
        return totals_;
    }

    std::string problems()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return problems_;
    }

private:
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    LoadResult totals_{0, 0, 0};
    std::string problems_;
    int batches_ = 0;
    std::thread thread_;
};

// True when every thread of the process is stopped (by SIGSTOP).
bool all_threads_stopped(pid_t pid)
{
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error)
        return false;
    for (const auto &task : tasks) {
        std::string stat = read_file(task.path().string() + "/stat");
        auto after_name = stat.rfind(") ");
        if (after_name == std::string::npos || stat[after_name + 2] != 'T')
            return false;
    }
    return true;
}

// A process stopped with SIGSTOP for the guard's lifetime, continued even
// when an assertion leaves the test early.
class Paused {
public:
    explicit Paused(pid_t pid) : pid_(pid)
    {
        if (kill(pid_, SIGSTOP) == 0)
            paused_ = eventually([this] { return all_threads_stopped(pid_); }, 10s, 1ms);
    }
    ~Paused() { kill(pid_, SIGCONT); }
    Paused(const Paused &) = delete;
    Paused &operator=(const Paused &) = delete;
    bool paused() const { return paused_; }

private:
    pid_t pid_;
    bool paused_ = false;
};

// The server under socket_holder, which plays a service manager with socket
// activation: it holds a listening socket on a free port across any number
// of server runs, and takes "start" and "stop" on its stdin. Its stdin is a
// socket of the test's, so that writing never raises SIGPIPE in the test.
class HeldInstance {
public:
    explicit HeldInstance(const std::string &dir)
        : out_(dir + "/held.out"), log_(dir + "/held.log"), err_(dir + "/held.err")
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            throw std::runtime_error("socketpair");
        Fd theirs(pair[1]);
        commands_.reset(pair[0]);
        Fd out(open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!out.valid())
            throw std::runtime_error("cannot open " + out_);
        Launch launch = launch_of({SOCKET_HOLDER_PATH, "listening", log_, err_, SERVER_PATH, "-p", "127.0.0.1", "{port}"});
        launch.in = Stream::given;
        launch.in_fd = theirs.get();
        launch.out = Stream::given;
        launch.out_fd = out.get();
        launch.err = Stream::inherit;
        holder_ = std::make_unique<Process>(launch);
        if (!eventually([this] { return port() != 0; }, 30s))
            throw std::runtime_error("socket_holder did not start");
    }

    // The end of its input makes it stop the server and end; killed if it
    // does not within the deadline.
    ~HeldInstance()
    {
        commands_.reset();
        holder_->wait_for(30s);
    }
    HeldInstance(const HeldInstance &) = delete;
    HeldInstance &operator=(const HeldInstance &) = delete;

    std::uint16_t port() const
    {
        std::string text = read_file(out_);
        return text.rfind("port ", 0) == 0 ? static_cast<std::uint16_t>(std::stoi(text.substr(5))) : 0;
    }

    // Runs a command and waits for its answer line ("started ...",
    // "stopped ...").
    bool command(const std::string &line, const std::string &answer)
    {
        int before = count(answer);
        return send_all(commands_.get(), line + "\n") &&
               eventually([&] { return count(answer) > before; }, 30s);
    }

    // The server runs' progress lines, all runs together.
    std::string progress() const { return read_file(log_); }

private:
    int count(const std::string &word) const
    {
        std::istringstream lines(read_file(out_));
        std::string line;
        int n = 0;
        while (std::getline(lines, line))
            n += line.rfind(word, 0) == 0 ? 1 : 0;
        return n;
    }

    std::string out_, log_, err_;
    Fd commands_;
    std::unique_ptr<Process> holder_;
};

class HaproxyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_PROGRAM(haproxy, "haproxy", "haproxy", false);
    }

    // A deadline for a load run of `count` exchanges: fifty times what a
    // first short run through this cluster took per exchange, plus a floor
    // for process start-up, so that it only stops a hung run.
    std::chrono::milliseconds load_deadline(const Cluster &cluster, int count)
    {
        if (per_exchange_.count() == 0) {
            auto begun = Clock::now();
            LoadResult r = run_load(cluster.port(), 200, 120s);
            EXPECT_EQ(r.status, 0) << "the first short run through the balancer failed";
            per_exchange_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begun) / 200;
        }
        return 30s + std::chrono::duration_cast<std::chrono::milliseconds>(50 * per_exchange_ * count);
    }

    static void report(const std::string &key, const std::string &value)
    {
        ::testing::Test::RecordProperty(key, value);
        std::cout << "[ figure ] " << key << " = " << value << std::endl;
    }

    std::chrono::microseconds per_exchange_{0};
};

// The handlers of a server, given by its first process, that have not ended.
std::vector<pid_t> handlers_of(pid_t server) { return live_handlers_of_server(server); }

// True when none of the processes is alive (ended, or a zombie not yet
// reaped).
bool all_gone(const std::vector<pid_t> &pids)
{
    return std::all_of(pids.begin(), pids.end(), [](pid_t pid) {
        char state = process_state(pid);
        return state == '\0' || state == 'Z';
    });
}

TEST_F(HaproxyTest, HealthChecksReadTheGreetingAndEndTheirHandlersAtOnce)
{
    Cluster cluster(3, balanced_options);
    // Each check starts a handler on every instance. A check that left its
    // handler waiting for a message would leave one more alive per check.
    const int checks = 4;
    pid_t server = cluster.instance_pid(1);
    int before = count_progress_lines(cluster.log(1));
    // Meanwhile, the check handlers caught alive by a reading every
    // millisecond or so, and for how long.
    std::map<pid_t, std::pair<Clock::time_point, Clock::time_point>> seen;
    auto watch_begun = Clock::now();
    ASSERT_TRUE(eventually([&] {
        for (pid_t h : handlers_of(server)) {
            auto now = Clock::now();
            seen.emplace(h, std::make_pair(now, now)).first->second.second = now;
        }
        return count_progress_lines(cluster.log(1)) >= before + checks;
    },
                           30s, 1ms));
    auto watched = Clock::now() - watch_begun;
    EXPECT_LE(handlers_of(server).size(), 1u) << "health-check handlers still wait for a message";
    // What the checks alone write to an idle instance's log.
    double lines = count_progress_lines(cluster.log(1)) - before;
    report("check_progress_lines_per_second",
           std::to_string(lines / std::chrono::duration<double>(watched).count()));
    Clock::duration longest{};
    for (const auto &[pid, span] : seen)
        longest = std::max(longest, span.second - span.first);
    report("check_handlers_caught_alive",
           std::to_string(seen.size()) + " of " + std::to_string(checks) + " checks, longest for " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()) + " us");
    auto s = cluster.stats();
    for (int i = 1; i <= 3; ++i)
        EXPECT_EQ(s[Cluster::name(i)].check, "L7OK") << Cluster::name(i);
}

// The port of a connection's own end.
std::uint16_t local_port(int fd)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return 0;
    return ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port
                                               : reinterpret_cast<sockaddr_in *>(&address)->sin_port);
}

TEST_F(HaproxyTest, VerboseLineNamesTheClientViaTheBalancerAndChecksAsTheBalancer)
{
    Cluster cluster(1, balanced_options + " -v");
    Fd client = connect_from("127.0.0.3", cluster.port());
    ASSERT_TRUE(client.valid());
    std::uint16_t port = local_port(client.get());
    EXPECT_EQ(finish_exchange(client.get(), "hello\n", 30s), exchanged);
    // The client as it connected to the balancer, behind via= the
    // balancer's own end of the connection to the instance.
    const std::regex relayed(R"(pid=[0-9]+ peer=127\.0\.0\.3:)" + std::to_string(port) +
                             R"( via=127\.0\.0\.1:[0-9]+ received=6 reply=howdy ms=[0-9]+)" + "\n");
    EXPECT_TRUE(eventually([&] { return std::regex_search(cluster.log(1), relayed); }, 30s)) << cluster.log(1);
    // The health checks' headers are LOCAL: each counts as the balancer,
    // shown as both peer and via, and none is refused as a wrong header.
    const std::regex check(R"(peer=(127\.0\.0\.1:[0-9]+) via=\1 )");
    EXPECT_TRUE(eventually([&] { return std::regex_search(cluster.log(1), check); }, 30s)) << cluster.log(1);
    EXPECT_EQ(cluster.log(1).find("PROXY header"), std::string::npos) << cluster.log(1);
}

TEST_F(HaproxyTest, LoadSpreadsEvenlyOverTheInstances)
{
    Cluster cluster(3, balanced_options);
    const int exchanges = 3000;
    auto deadline = load_deadline(cluster, exchanges);
    std::vector<long> lines_before, total_before;
    for (int i = 1; i <= 3; ++i) {
        lines_before.push_back(count_progress_lines(cluster.log(i)));
        total_before.push_back(cluster.stat(i).total);
    }

    LoadResult r = run_load(cluster.port(), exchanges, deadline);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.exchanges, exchanges);
    EXPECT_EQ(r.failed, 0);

    // Health checks add a few handlers per instance too; a fair share is
    // judged loosely, at half of an even split, which a balancer that
    // favoured one instance would miss.
    const long fair = exchanges / 3 / 2;
    std::string shares;
    for (int i = 1; i <= 3; ++i) {
        long handlers = count_progress_lines(cluster.log(i)) - lines_before[static_cast<std::size_t>(i - 1)];
        long sessions = cluster.stat(i).total - total_before[static_cast<std::size_t>(i - 1)];
        EXPECT_GE(handlers, fair) << Cluster::name(i);
        EXPECT_GE(sessions, fair) << Cluster::name(i);
        shares += Cluster::name(i) + "=" + std::to_string(sessions) + " (" + std::to_string(handlers) +
                  " progress lines) ";
    }
    report("spread_shares", shares);
}

TEST_F(HaproxyTest, DemoListensOnLoopbackOnlyAndItsStopEndsBalancerAndServers)
{
    Cluster cluster(3, balanced_options);
    // From elsewhere, the balancer and its per-address limit are the only
    // way in.
    for (int i = 0; i <= 3; ++i)
        EXPECT_TRUE(listens_on_loopback_only(cluster.instance_port(i))) << "port " << cluster.instance_port(i);
    std::vector<pid_t> started = {cluster.balancer_pid()};
    for (int i = 1; i <= 3; ++i)
        started.push_back(cluster.instance_pid(i));
    // A client in its exchange with s1 when the demo stops: its handler is
    // not the demo's to end, and finishes the exchange. (From 127.0.0.2: a
    // connection from 127.0.0.1, the balancer's address, must begin with
    // a PROXY header.)
    Fd client = connect_from("127.0.0.2", cluster.instance_port(1));
    ASSERT_TRUE(eventually([&] { return !handlers_of(cluster.instance_pid(1)).empty(); }, 30s));

    EXPECT_EQ(cluster.stop(), 0) << cluster.script_output();
    EXPECT_TRUE(all_gone(started));
    for (int i = 0; i <= 3; ++i)
        EXPECT_FALSE(is_listening(cluster.instance_port(i))) << "port " << cluster.instance_port(i);
    EXPECT_EQ(finish_exchange(client.get(), "hello\n", 30s), exchanged);
}

TEST_F(HaproxyTest, DrainedInstanceStopsAndComesBackWithoutLosingAnExchange)
{
    Cluster cluster(3, balanced_options);
    const int batch = 500;
    LoadLoop load(cluster.port(), batch, load_deadline(cluster, batch));
    ASSERT_TRUE(load.wait_batches(1, 120s)) << load.problems();

    // Drain: no new connection goes to s2; those it has finish.
    EXPECT_EQ(cluster.admin("set server greeting/s2 state drain"), "\n");
    ASSERT_TRUE(eventually([&] { return cluster.stat(2).status.rfind("DRAIN", 0) == 0; }));
    ASSERT_TRUE(eventually([&] { return cluster.stat(2).current == 0; }, 60s));
    long drained_total = cluster.stat(2).total;

    // Stop it as its service manager would, and let the others carry on.
    pid_t old = cluster.instance_pid(2);
    ASSERT_EQ(kill(old, SIGTERM), 0);
    ASSERT_TRUE(eventually([&] { return !is_listening(cluster.instance_port(2)); }));
    ASSERT_TRUE(load.wait_batches(2, 120s)) << load.problems();
    EXPECT_EQ(cluster.stat(2).total, drained_total) << "a drained instance got connections";

    // Start it again. Its old port may be held for a minute by the
    // TIME_WAIT of the connections it closed (the server does not set
    // SO_REUSEADDR), so it comes back on a free port and the balancer is
    // told the new address.
    ServerProcess again(restarted_options, launch_of({SERVER_PATH}));
    cluster.admin("set server greeting/s2 addr 127.0.0.1 port " + std::to_string(again.port));
    cluster.admin("set server greeting/s2 state ready");
    ASSERT_TRUE(eventually([&] { return cluster.stat(2).status == "UP"; }, 60s))
        << cluster.admin("show stat");
    long back_total = cluster.stat(2).total;
    ASSERT_TRUE(load.wait_batches(2, 120s)) << load.problems();
    long served_again = cluster.stat(2).total - drained_total;
    EXPECT_GT(cluster.stat(2).total, back_total) << "the instance took no traffic after coming back";
    // Each of those connections started a handler of the new process. The
    // balancer counts a session before the server has written its line (it
    // may still wait in the queue), so the lines are waited for.
    EXPECT_TRUE(eventually([&] { return count_progress_lines(again.process->out()) >= served_again; }, 30s))
        << count_progress_lines(again.process->out()) << " progress lines for " << served_again << " sessions";

    LoadResult r = load.stop();
    EXPECT_EQ(r.status, 0) << load.problems();
    EXPECT_EQ(r.failed, 0);
    report("drain_exchanges", std::to_string(r.exchanges));
    report("drain_lost", std::to_string(r.failed));
    report("drain_served_after_return", std::to_string(served_again));
    again.process->stop(SIGTERM);
}

TEST_F(HaproxyTest, CrashedInstanceIsMarkedDownAndCostsAtMostItsQueue)
{
    Cluster cluster(3, balanced_options);
    const int batch = 500;
    LoadLoop load(cluster.port(), batch, load_deadline(cluster, batch));
    ASSERT_TRUE(load.wait_batches(1, 120s)) << load.problems();

    // Kill s1's listener while it has handlers running. Those keep their
    // connections; the ones in its accept queue are reset with the socket,
    // and so is one it has accepted but not yet handed to a handler. The
    // balancer and the listener are paused for that instant, so that what
    // is read just before the kill is what the kill finds: nothing joins
    // the queue, nothing leaves it.
    const pid_t first = cluster.instance_pid(1);
    const pid_t listener = listener_of(first);
    std::vector<pid_t> running;
    ASSERT_TRUE(eventually([&] {
        running = handlers_of(first);
        return !running.empty();
    },
                           60s, 1ms));
    long queued = -1, in_hand = -1;
    Clock::time_point resumed;
    {
        Paused balancer(cluster.balancer_pid());
        ASSERT_TRUE(balancer.paused());
        Paused frozen(listener);
        ASSERT_TRUE(frozen.paused());
        queued = accept_queue(cluster.instance_port(1));
        in_hand = accepted_not_handed(listener);
        ASSERT_EQ(kill(listener, SIGKILL), 0);
        // The socket closes as the killed process is torn down, a moment
        // after kill() returns; the balancer waits for that, too.
        ASSERT_TRUE(eventually([&] { return !is_listening(cluster.instance_port(1)); }, 10s, 1ms));
    }
    resumed = Clock::now();

    // The first refused connection (or the checks) marks it down, counted
    // from the balancer's resumption. The deadline only keeps a broken setup
    // from hanging.
    ASSERT_TRUE(eventually([&] { return cluster.stat(1).status.rfind("DOWN", 0) == 0; }, 30s, 1ms));
    auto down_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed);

    // The run goes on over the other two; the orphaned handlers finish.
    ASSERT_TRUE(load.wait_batches(2, 120s)) << load.problems();
    EXPECT_TRUE(eventually([&] { return all_gone(running); }, 60s));
    LoadResult r = load.stop();
    EXPECT_EQ(r.status, 0) << load.problems();
    // Only the connections waiting in s1's queue or hands are lost. A
    // connection the balancer sends to s1 after the crash is refused and
    // must be retried on another instance.
    EXPECT_LE(r.failed, queued + in_hand);
    report("crash_exchanges", std::to_string(r.exchanges));
    report("crash_lost", std::to_string(r.failed));
    report("crash_queue_at_kill", std::to_string(queued));
    report("crash_accepted_not_handed_at_kill", std::to_string(in_hand));
    report("crash_handlers_running", std::to_string(running.size()));
    report("crash_marked_down_ms", std::to_string(down_ms.count()));
}

TEST_F(HaproxyTest, CrashedIdleInstanceIsMarkedDownByTheChecksAndBackWhenItReturns)
{
    // With no traffic, only the health checks can notice: two failed checks
    // (500 ms apart, then 200 ms) mark it down.
    Cluster cluster(3, balanced_options);
    ASSERT_EQ(kill(cluster.instance_pid(2), SIGKILL), 0);
    auto killed = Clock::now();
    ASSERT_TRUE(eventually([&] { return cluster.stat(2).status.rfind("DOWN", 0) == 0; }, 30s, 1ms));
    report("idle_marked_down_ms",
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed).count()));
    EXPECT_EQ(run_exchange(cluster.port(), "hello"), exchanged);

    // Back on a free port (the old one may be in TIME_WAIT), it is checked
    // up again without any command but the new address.
    ServerProcess again(restarted_options, launch_of({SERVER_PATH}));
    cluster.admin("set server greeting/s2 addr 127.0.0.1 port " + std::to_string(again.port));
    EXPECT_TRUE(eventually([&] { return cluster.stat(2).status == "UP"; }, 30s));
    again.process->stop(SIGTERM);
}

TEST_F(HaproxyTest, SocketActivatedInstanceRestartsWithNothingRefused)
{
    // s2 is pointed at a server whose listening socket a service manager
    // holds: while it restarts, new connections wait in the socket's queue
    // instead of being refused, so the balancer sees no failure at all.
    Cluster cluster(2, balanced_options);
    HeldInstance held(cluster.run_dir());
    ASSERT_TRUE(held.command("start", "started"));
    cluster.admin("set server greeting/s2 addr 127.0.0.1 port " + std::to_string(held.port()));
    ASSERT_TRUE(eventually([&] { return count_progress_lines(held.progress()) > 0 && cluster.stat(2).check == "L7OK"; }, 30s));
    long downs_before = cluster.stat(2).downs;
    long total_before = cluster.stat(2).total;

    const int batch = 500, restarts = 3;
    LoadLoop load(cluster.port(), batch, load_deadline(cluster, batch));
    for (int i = 0; i < restarts; ++i) {
        ASSERT_TRUE(load.wait_batches(1, 120s)) << load.problems();
        ASSERT_TRUE(held.command("stop", "stopped"));
        ASSERT_TRUE(held.command("start", "started"));
    }
    ASSERT_TRUE(load.wait_batches(1, 120s)) << load.problems();
    LoadResult r = load.stop();

    // SIGTERM ends the server only where it holds no accepted connection
    // that its handler does not have yet, so a restart loses nothing.
    EXPECT_EQ(r.status, 0) << load.problems();
    EXPECT_EQ(r.failed, 0);
    ServerStat s2 = cluster.stat(2);
    EXPECT_EQ(s2.downs, downs_before) << "the restarting instance was marked down";
    EXPECT_EQ(s2.retries, 0) << "connections to the restarting instance were refused";
    EXPECT_GT(s2.total, total_before);
    report("held_restarts", std::to_string(restarts));
    report("held_exchanges", std::to_string(r.exchanges));
    report("held_lost", std::to_string(r.failed));
    report("held_instance_sessions", std::to_string(s2.total - total_before));
}

// Connects silent clients from `source` through the balancer one at a
// time, each greeted before the next connects, so that least connections
// gives each instance the same number: the balancer's threads choosing at
// the same moment could otherwise send two to one instance.
std::vector<Fd> greeted_one_by_one(int count, const std::function<Fd()> &connect_one)
{
    std::vector<Fd> silent;
    for (int i = 0; i < count; ++i) {
        silent.push_back(connect_one());
        if (first_sights(std::vector<int>{silent.back().get()}, 30s)[0] != Sight::data)
            break;
    }
    return silent;
}

// The instances' reports of a source over its limit, all instances
// together.
int refusals_reported(const Cluster &cluster, int instances, const std::string &source)
{
    int n = 0;
    for (int i = 1; i <= instances; ++i)
        n += cluster.log(i).find(source + " has ") != std::string::npos ? 1 : 0;
    return n;
}

TEST_F(HaproxyTest, FloodFromOneAddressIsHeldToItsLimitAtEachInstance)
{
    // 3 instances of at most 16 handlers, of which one address may hold 4
    // on each: the instances see the client's own address in the
    // balancer's PROXY header, not the balancer's.
    const int instances = 3, per_source = 4;
    Cluster cluster(instances, balanced_options + " -c 16 -s " + std::to_string(per_source));

    // Silent connections from 127.0.0.2: each one let through holds a
    // handler until the server's 30 s receive limit.
    std::vector<Fd> silent = greeted_one_by_one(instances * per_source,
                                                [&] { return connect_from("127.0.0.2", cluster.port()); });
    ASSERT_EQ(silent.size(), static_cast<std::size_t>(instances * per_source)) << cluster.admin("show stat");
    // Every instance now holds 4 of its connections: the next ones are
    // closed by the instance without a greeting, cleanly (FIN), not reset,
    // and each refusing instance says so on stderr.
    const int more = 2 * instances;
    std::vector<Fd> refused;
    for (int i = 0; i < more; ++i)
        refused.push_back(connect_from("127.0.0.2", cluster.port()));
    auto seen = first_sights(refused, 30s);
    EXPECT_EQ(count_seen(seen, Sight::closed), more);
    EXPECT_EQ(count_seen(seen, Sight::reset), 0);
    // The listener reports just after the close that the client saw.
    EXPECT_TRUE(eventually([&] { return refusals_reported(cluster, instances, "127.0.0.2") >= 1; }, 30s))
        << cluster.log(1) << cluster.log(2) << cluster.log(3);
    // A refusal is the client's, not the instance's: none is marked down.
    for (int i = 1; i <= instances; ++i)
        EXPECT_EQ(cluster.stat(i).downs, 0) << Cluster::name(i);

    // Another address is served at once, though the flood still holds its
    // handlers.
    EXPECT_EQ(run_exchange_from("127.0.0.1", cluster.port(), "hello"), exchanged);

    // The limit counts connections open now: one freed place, and the
    // flooding address is served again.
    ASSERT_TRUE(send_all(silent.front().get(), "hello\n"));
    shutdown(silent.front().get(), SHUT_WR);
    EXPECT_EQ(read_until_eof(silent.front().get(), 30s), "howdy there!\n");
    EXPECT_TRUE(eventually([&] { return run_exchange_from("127.0.0.2", cluster.port(), "hello") == exchanged; }, 30s));
}

TEST_F(HaproxyTest, FullInstancesQueueNewClientsAndAreNeverMarkedDown)
{
    // Instances of at most 4 handlers: the balancer gives each 3, one
    // being the health check's.
    const int instances = 3, per_instance = 3;
    Cluster cluster(instances, balanced_options + " -c 4");
    // The places are filled one client at a time, each greeted before the
    // next connects. Clients that come all at once can meet the balancer's
    // threads choosing an instance at the same moment: one of them then
    // picks an instance that another has just filled, and its client waits
    // in that instance's own queue (until a handler there ends, at the
    // server's 30 s limit), although another instance has a free place.
    std::vector<Fd> silent;
    for (int i = 0; i < instances * per_instance; ++i) {
        silent.push_back(connect_from("127.0.0." + std::to_string(2 + i), cluster.port()));
        ASSERT_EQ(first_sights(std::vector<int>{silent.back().get()}, 30s)[0], Sight::data)
            << "silent client " << i << "\n"
            << cluster.admin("show stat");
    }
    for (int i = 1; i <= instances; ++i)
        EXPECT_EQ(cluster.stat(i).current, per_instance) << Cluster::name(i);

    // One more client waits in the balancer's queue...
    Fd waiting = connect_from("127.0.0.100", cluster.port());
    ASSERT_TRUE(eventually([&] { return backend_queue(cluster.admin("show stat")) == 1; }, 30s));
    // ...while every instance passes 4 more checks, each with a handler of
    // its own, and none is marked down.
    std::vector<int> lines_before;
    for (int i = 1; i <= instances; ++i)
        lines_before.push_back(count_progress_lines(cluster.log(i)));
    ASSERT_TRUE(eventually([&] {
        for (int i = 1; i <= instances; ++i)
            if (count_progress_lines(cluster.log(i)) < lines_before[static_cast<std::size_t>(i - 1)] + 4)
                return false;
        return true;
    },
                           60s));
    for (int i = 1; i <= instances; ++i) {
        ServerStat st = cluster.stat(i);
        EXPECT_EQ(st.status, "UP") << Cluster::name(i);
        EXPECT_EQ(st.downs, 0) << Cluster::name(i);
        EXPECT_EQ(st.check, "L7OK") << Cluster::name(i);
    }
    EXPECT_TRUE(nothing_more(waiting.get())) << "the waiting client was answered or closed";

    // One silent client leaves: the waiting one takes its place, while the
    // other silent ones are still waiting for their receive limit (nothing
    // more has come to them), so it was not that limit that made room.
    silent.front().reset();
    auto served = first_sights(std::vector<int>{waiting.get()}, 60s);
    EXPECT_EQ(served[0], Sight::data);
    for (std::size_t i = 1; i < silent.size(); ++i)
        EXPECT_TRUE(nothing_more(silent[i].get())) << "silent client " << i;
    EXPECT_EQ(finish_exchange(waiting.get(), "hello\n", 30s), howdy);
}

// A duration of the generated configuration, such as "timeout client 80s",
// in milliseconds; 0 if it is not there.
std::chrono::milliseconds config_timeout(const std::string &config, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(config, m, std::regex("\n *timeout " + name + " +([0-9]+)(ms|s|m)?\n")))
        return 0ms;
    long n = std::stol(m[1]);
    return m[2] == "ms"  ? std::chrono::milliseconds(n)
           : m[2] == "m" ? std::chrono::milliseconds(n * 60000)
                         : std::chrono::milliseconds(n * 1000);
}

TEST_F(HaproxyTest, ClientThatKeepsItsConnectionOpenAfterTheReplyGivesUpItsPlace)
{
    // One instance of 2 handlers: the balancer gives it 1 connection at once.
    Cluster cluster(1, balanced_options + " -c 2");
    Fd first = connect_from("127.0.0.2", cluster.port());
    ASSERT_TRUE(send_all(first.get(), "hello\n"));
    // The whole exchange comes, closed by the server; the client keeps its
    // side open.
    bool eof = false;
    EXPECT_EQ(read_until_eof(first.get(), 30s, &eof), exchanged);
    ASSERT_TRUE(eof);
    Fd second = connect_from("127.0.0.3", cluster.port());
    // Without a limit of its own, such a connection would keep its place
    // at the instance until the balancer's client timeout: the next client
    // is served long before that, though the first has not closed.
    auto client_timeout = config_timeout(read_file(cluster.run_dir() + "/haproxy.cfg"), "client");
    ASSERT_GT(client_timeout.count(), 0);
    auto served = first_sights(std::vector<int>{second.get()}, client_timeout / 2);
    EXPECT_EQ(served[0], Sight::data);
    EXPECT_EQ(finish_exchange(second.get(), "hello\n", 30s), howdy);
}

TEST_F(HaproxyTest, BalancerOnTheUnspecifiedAddressServesBothFamiliesAndLimitsEach)
{
    Fd probe(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.valid())
        GTEST_SKIP() << "no IPv6 here";
    const int per_source = 2;
    Cluster cluster(2, balanced_options + " -s " + std::to_string(per_source), {"GREETING_BIND=::"});
    EXPECT_NE(cluster.script_output().find("balancer on [::]:"), std::string::npos) << cluster.script_output();
    bool on_any_ipv6 = false;
    for (const auto &s : tcp_sockets())
        on_any_ipv6 |= s.ipv6 && s.port == cluster.port() && s.state == "0A" &&
                       s.address == std::string(32, '0');
    EXPECT_TRUE(on_any_ipv6) << "the balancer does not listen on [::]";
    EXPECT_EQ(run_exchange(cluster.port(), "hello"), exchanged);
    Fd six = connect_ipv6_loopback(cluster.port());
    ASSERT_TRUE(six.valid());
    EXPECT_EQ(finish_exchange(six.get(), "hello\n", 30s), exchanged);

    // The instances count IPv6 clients by their /64, from the header: of
    // silent clients from ::1, 2 are greeted by each instance and the next
    // one is closed by the instance, with its report; IPv4 clients are
    // served meanwhile.
    // The exchange above is counted for ::1 until its handler is collected.
    ASSERT_TRUE(eventually([&] { return handlers_of(cluster.instance_pid(1)).empty() && handlers_of(cluster.instance_pid(2)).empty(); }, 30s));
    std::vector<Fd> silent = greeted_one_by_one(2 * per_source, [&] { return connect_ipv6_loopback(cluster.port()); });
    ASSERT_EQ(silent.size(), static_cast<std::size_t>(2 * per_source)) << cluster.admin("show stat");
    Fd over = connect_ipv6_loopback(cluster.port());
    ASSERT_TRUE(over.valid());
    EXPECT_EQ(first_sights(std::vector<int>{over.get()}, 30s)[0], Sight::closed);
    EXPECT_TRUE(eventually([&] { return refusals_reported(cluster, 2, "::/64") == 1; }, 30s))
        << cluster.log(1) << cluster.log(2);
    EXPECT_EQ(run_exchange(cluster.port(), "hello"), exchanged);
}

}  // namespace
}  // namespace greeting_test
