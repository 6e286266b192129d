// Load, fault and hostile-input tests of the server: many mixed peers, idle
// floods, descriptor and process exhaustion, signal storms and random bytes.
// Each runs the real binary on loopback, is bounded in count and time, and
// ends every process it started by pid.
#include "net.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>

using namespace greeting_test;

namespace {

// What the server must answer: the keyword searched in the first 200 bytes,
// up to the first zero byte among them.
std::string expected_reply(const std::string &message)
{
    std::string text = message.substr(0, 200);
    text = text.substr(0, text.find('\0'));
    return text.find("hello") != std::string::npos ? howdy : lamer;
}

std::string printable(const std::string &bytes)
{
    std::ostringstream out;
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7f && c != '\\')
            out << c;
        else
            out << "\\x" << std::hex << std::setw(2) << std::setfill('0') << int(c) << std::dec;
    }
    return out.str();
}

long ticks_per_second() { return sysconf(_SC_CLK_TCK); }

// The peers of the soak, in turn.
enum class Peer {
    normal,
    close_early,
    reset_after_greeting,
    flood_64k,
    binary,
    half_close,
    count
};

// Plays one peer from the source address; returns false when a peer that
// expects a proper exchange got anything else.
bool play(const std::string &source, std::uint16_t port, Peer kind, int round, std::string *why)
{
    switch (kind) {
    case Peer::normal: {
        std::string message = round % 2 ? "hello there" : "good day";
        std::string got = run_exchange_from(source, port, message);
        if (got != welcome + expected_reply(message)) {
            *why = "normal peer got: " + printable(got);
            return false;
        }
        return true;
    }
    case Peer::close_early:
        connect_from(source, port);
        return true;
    case Peer::reset_after_greeting: {
        Fd fd = connect_from(source, port);
        char buf[18];
        recv(fd.get(), buf, sizeof buf, MSG_WAITALL);
        set_reset_on_close(fd.get());
        return true;
    }
    case Peer::flood_64k: {
        std::string got = run_exchange_from(source, port, "hello" + std::string(65536 - 5, 'f'));
        // The handler leaves the rest unread, so its close may reset the
        // connection; the greeting and the reply were there before.
        if (got.rfind(welcome + howdy, 0) != 0) {
            *why = "64 KiB peer got: " + printable(got);
            return false;
        }
        return true;
    }
    case Peer::binary: {
        // 64 bytes of every value but zero, then one zero byte at 20 to 26
        // and, in every third message, the keyword before or behind it.
        std::string message(64, '\0');
        for (std::size_t i = 0; i < message.size(); ++i)
            message[i] = static_cast<char>(1 + (i * 37 + static_cast<std::size_t>(round)) % 255);
        message[static_cast<std::size_t>(20 + round % 7)] = '\0';
        if (round % 3 == 0)
            message.replace(static_cast<std::size_t>(round % 50), 5, "hello");
        std::string got = run_exchange_from(source, port, message);
        if (got != welcome + expected_reply(message)) {
            *why = "binary peer sent " + printable(message) + " and got " + printable(got);
            return false;
        }
        return true;
    }
    case Peer::half_close: {
        std::string got = run_exchange_from(source, port, "", true);
        if (got != welcome + lamer) {
            *why = "half-closing peer got: " + printable(got);
            return false;
        }
        return true;
    }
    case Peer::count:
        break;
    }
    return false;
}

// Each peer plays from an address of its own, as peers on a network do, so
// that the default limit per address never turns one away.
TEST(Soak, FiveThousandMixedExchangesLeaveTheListenerAsItWas)
{
    ServerProcess server;
    constexpr int peers = 50, rounds = 100;
    // Exchanges first, so that the listener has touched all it ever will.
    const auto cycle = handler_cycle_time(server.port, server.pid());
    ASSERT_TRUE(eventually([&] { return handlers_of_server(server.pid()).empty(); },
                           collection_deadline(cycle, 1)));
    const int fds_before = open_descriptors(listener_of(server.pid()));
    const long rss_before = resident_kib(listener_of(server.pid()));

    std::atomic<int> wrong{0}, done{0};
    std::mutex why_lock;
    std::string first_why;
    ThreadGroup threads;
    for (int t = 0; t < peers; ++t)
        threads.start([&, t] {
            const std::string source = "127.0.0." + std::to_string(10 + t);
            for (int i = 0; i < rounds; ++i) {
                auto kind = static_cast<Peer>((t + i) % static_cast<int>(Peer::count));
                std::string why;
                if (!play(source, server.port, kind, i, &why)) {
                    std::lock_guard<std::mutex> hold(why_lock);
                    if (wrong++ == 0)
                        first_why = why;
                }
                ++done;
            }
        });
    threads.join();

    EXPECT_EQ(done.load(), peers * rounds);
    EXPECT_EQ(wrong.load(), 0) << first_why;
    ASSERT_TRUE(server.process->running()) << "the listener died";
    const bool no_children = eventually([&] { return handlers_of_server(server.pid()).empty(); },
                                        collection_deadline(cycle, peers));
    EXPECT_TRUE(no_children) << handlers_of_server(server.pid()).size() << " children left";
    const int fds_after = open_descriptors(listener_of(server.pid()));
    const long rss_after = resident_kib(listener_of(server.pid()));
    EXPECT_EQ(fds_after, fds_before);
    EXPECT_LT(rss_after - rss_before, 1024);
    std::printf("soak: %d exchanges from %d peers; descriptors %d -> %d; resident %ld -> %ld KiB\n",
                done.load(), peers, fds_before, fds_after, rss_before, rss_after);
    EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
}

// The silent connections come from ten addresses, 20 from each, within the
// default limit per address: all of them get a handler.
TEST(IdleFlood, SilentConnectionsHoldUpNobodyAndEndAfterTheTimeLimit)
{
    ServerProcess server;
    constexpr int silent_count = 200, normal_count = 20, addresses = 10;
    constexpr auto receive_limit = 30s;
    // One exchange and its handler's end, timed: the measure for the wait
    // for 200 handlers that end at once.
    const auto cycle = handler_cycle_time(server.port, server.pid());
    const auto start = Clock::now();
    std::vector<Fd> silent;
    for (int i = 0; i < silent_count; ++i) {
        silent.push_back(connect_from("127.0.0." + std::to_string(10 + i % addresses), server.port));
        ASSERT_TRUE(silent.back().valid());
    }
    // How long this machine takes to start 200 handlers.
    ASSERT_TRUE(eventually([&] { return handlers_of_server(server.pid()).size() == silent_count; }, 60s))
        << handlers_of_server(server.pid()).size() << " handlers for " << silent_count << " connections";
    const auto start_time = std::chrono::ceil<std::chrono::milliseconds>(Clock::now() - start);

    // Normal clients are served at once, long before the silent ones' limit.
    for (int i = 0; i < normal_count; ++i)
        ASSERT_EQ(run_exchange(server.port, "hello", false, receive_limit / 3), welcome + howdy);
    EXPECT_LT(Clock::now() - start, receive_limit * 2 / 3) << "normal clients waited behind silent ones";

    // Each silent connection gets the greeting, then "lamer" and the end of
    // the stream once the handler's read gives up.
    std::vector<std::string> got(silent_count);
    std::vector<Clock::duration> ended(silent_count, Clock::duration::zero());
    int open = silent_count;
    const auto watch_limit = receive_limit + start_time + collection_deadline(cycle, silent_count);
    while (open > 0 && Clock::now() - start < watch_limit) {
        std::vector<pollfd> polls;
        std::vector<int> index;
        for (int i = 0; i < silent_count; ++i)
            if (ended[static_cast<std::size_t>(i)] == Clock::duration::zero()) {
                polls.push_back({silent[static_cast<std::size_t>(i)].get(), POLLIN, 0});
                index.push_back(i);
            }
        if (poll(polls.data(), polls.size(), 1000) <= 0)
            continue;
        for (std::size_t k = 0; k < polls.size(); ++k) {
            if (!polls[k].revents)
                continue;
            auto i = static_cast<std::size_t>(index[k]);
            char buf[256];
            ssize_t n = recv(polls[k].fd, buf, sizeof buf, 0);
            if (n > 0) {
                got[i].append(buf, static_cast<std::size_t>(n));
            } else {
                ended[i] = Clock::now() - start;
                --open;
            }
        }
    }
    ASSERT_EQ(open, 0) << "silent connections still open after "
                       << std::chrono::duration<double>(watch_limit).count() << " s";
    auto earliest = *std::min_element(ended.begin(), ended.end());
    auto latest = *std::max_element(ended.begin(), ended.end());
    for (int i = 0; i < silent_count; ++i)
        EXPECT_EQ(got[static_cast<std::size_t>(i)], welcome + lamer) << "connection " << i;
    // Each handler's limit runs from its own start; then it ends, and the
    // listener collects it within a second. Ending takes a while when all
    // end at once, more so where exits are slow.
    EXPECT_GE(earliest, receive_limit - 1s);
    EXPECT_LE(latest, receive_limit + start_time + collection_deadline(cycle, silent_count));
    const auto ended_at = Clock::now();
    EXPECT_TRUE(eventually([&] { return handlers_of_server(server.pid()).empty(); },
                           collection_deadline(cycle, silent_count)))
        << handlers_of_server(server.pid()).size() << " children left";
    std::printf("idle flood: %d handlers started in %.2f s, gone %.2f s after the last silent "
                "connection ended (one exchange measured %lld ms); silent connections ended "
                "between %.1f s and %.1f s\n",
                silent_count, std::chrono::duration<double>(start_time).count(),
                std::chrono::duration<double>(Clock::now() - ended_at).count(),
                static_cast<long long>(cycle.count()),
                std::chrono::duration<double>(earliest).count(),
                std::chrono::duration<double>(latest).count());
}

// With -v, a silent client's line comes when its handler's read gives up:
// nothing received, "lamer" sent, and the whole wait in the duration.
TEST(IdleFlood, SilentClientIsLoggedAfterTheTimeLimit)
{
    ServerProcess server({"-v", "-b", "127.0.0.1"}, Launch{});
    const auto start = Clock::now();
    Fd silent = connect_to(server.port);
    ASSERT_TRUE(silent.valid());
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(silent.get(), reinterpret_cast<sockaddr *>(&local), &len);
    bool eof = false;
    EXPECT_EQ(read_until_eof(silent.get(), 90s, &eof), welcome + lamer);
    EXPECT_TRUE(eof);
    EXPECT_GE(Clock::now() - start, 29s) << "the read gave up before its time limit";
    ASSERT_TRUE(eventually([&] { return server.process->err().find('\n') != std::string::npos; }));
    std::smatch m;
    const std::string err = server.process->err();
    ASSERT_TRUE(std::regex_match(err, m, std::regex("pid=[1-9][0-9]* peer=(\\S+) received=0 reply=lamer ms=([0-9]+)\n")))
        << err;
    EXPECT_EQ(m[1].str(), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
    EXPECT_GE(std::stoll(m[2].str()), 29000) << "the duration leaves out the wait";
}

// Sets the open-file limit of another process; returns the old one.
rlimit set_open_file_limit(pid_t pid, rlim_t soft)
{
    rlimit old{};
    rlimit now{};
    EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &old), 0);
    now = old;
    now.rlim_cur = soft;
    EXPECT_EQ(prlimit(pid, RLIMIT_NOFILE, &now, nullptr), 0) << std::strerror(errno);
    return old;
}

TEST(DescriptorExhaustion, ListenerBacksOffQuietlyAndRecovers)
{
    ServerProcess server;
    const auto cycle = handler_cycle_time(server.port, server.pid());
    // No descriptor left for accept: it fails with EMFILE. The listener
    // waits for connections in poll, not in accept, so no accept has taken
    // its descriptor before the limit fell, and nobody is served now.
    rlimit old = set_open_file_limit(listener_of(server.pid()), static_cast<rlim_t>(lowest_free_descriptor(listener_of(server.pid()))));

    constexpr int waiting = 10;
    std::atomic<int> served{0};
    ThreadGroup clients;
    for (int i = 0; i < waiting; ++i)
        clients.start([&] {
            if (run_exchange(server.port, "hello", false, 30s) == welcome + howdy)
                ++served;
        });

    // Give the clients time to queue, then watch the listener for 3 s.
    ASSERT_TRUE(eventually([&] { return server.process->err().find("accept") != std::string::npos; }));
    long cpu_before = cpu_ticks(listener_of(server.pid()));
    std::size_t err_before = server.process->err().size();
    auto watch_start = Clock::now();
    std::this_thread::sleep_for(3s);
    double watched = std::chrono::duration<double>(Clock::now() - watch_start).count();
    long cpu_used = cpu_ticks(listener_of(server.pid())) - cpu_before;
    std::string reports = server.process->err().substr(err_before);
    int lines = count_lines(reports, "accept: Too many open files");
    double cpu_share = static_cast<double>(cpu_used) / static_cast<double>(ticks_per_second()) / watched;

    EXPECT_TRUE(server.process->running()) << "the listener exited";
    EXPECT_LT(cpu_share, 0.10) << "the listener spins while accept fails";
    EXPECT_GE(lines, 1);
    EXPECT_LE(lines, static_cast<int>(3 * watched)) << reports;
    EXPECT_EQ(static_cast<int>(std::count(reports.begin(), reports.end(), '\n')), lines) << reports;
    EXPECT_EQ(served.load(), 0);

    // Descriptors back: the queued clients and a new one are served.
    auto restored = Clock::now();
    ASSERT_EQ(prlimit(listener_of(server.pid()), RLIMIT_NOFILE, &old, nullptr), 0);
    clients.join();
    double recovery = std::chrono::duration<double>(Clock::now() - restored).count();
    EXPECT_EQ(served.load(), waiting);
    EXPECT_LT(recovery, std::chrono::duration<double>(collection_deadline(cycle, waiting)).count());
    EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
    std::printf("descriptor exhaustion: listener CPU %.1f%% over %.1f s, %d accept reports, "
                "%d waiting clients served %.2f s after the limit was restored\n",
                100 * cpu_share, watched, lines, waiting, recovery);
}

// A copy of the server that an unprivileged user may run, whatever the
// permissions of the build tree.
class RunnableCopy {
public:
    RunnableCopy()
    {
        char templ[] = "/tmp/greeting-server-XXXXXX";
        dir_ = mkdtemp(templ);
        chmod(dir_.c_str(), 0755);
        path_ = dir_ + "/server";
        std::filesystem::copy_file(SERVER_PATH, path_);
        chmod(path_.c_str(), 0755);
    }
    ~RunnableCopy() { std::filesystem::remove_all(dir_); }
    const std::string &path() const { return path_; }

private:
    std::string dir_, path_;
};

TEST(ProcessExhaustion, RefusedClientsAreClosedAndServiceReturns)
{
    // Root is not bound by the process limit, so the server runs as an
    // otherwise unused uid that may own four processes: the first, the
    // listener and two handlers. The uid follows from this test's pid, so that two runs
    // side by side do not count each other's processes.
    const uid_t uid = 40000 + static_cast<uid_t>(getpid()) % 20000;
    RunnableCopy binary;
    ServerProcess server(Stream::file, binary.path(), uid, 4);

    // How long a greeting takes here is the measure for the deadlines below.
    std::vector<Fd> held;
    Clock::duration greeting_time{};
    for (int i = 0; i < 2; ++i) {
        auto begun = Clock::now();
        held.push_back(connect_to(server.port));
        char buf[18];
        ASSERT_EQ(recv(held.back().get(), buf, sizeof buf, MSG_WAITALL), 18);
        greeting_time = std::max(greeting_time, Clock::now() - begun);
    }
    const auto deadline = 1s + 20 * std::chrono::ceil<std::chrono::milliseconds>(greeting_time);

    // No process left for a third handler: that client is closed at once.
    auto refused_at = Clock::now();
    std::string got = run_exchange(server.port, "hello", false, 10s);
    double refused_after = std::chrono::duration<double>(Clock::now() - refused_at).count();
    EXPECT_EQ(got, "") << "a client was served beyond the process limit";
    EXPECT_LT(refused_after, std::chrono::duration<double>(deadline).count());
    // The connection is closed first, then the failure reported.
    EXPECT_TRUE(eventually([&] { return server.process->err().find("fork: Resource temporarily unavailable\n") != std::string::npos; }, deadline))
        << server.process->err();

    // Neither the listener nor the first process spins meanwhile.
    long cpu_before = cpu_ticks(listener_of(server.pid())) + cpu_ticks(server.pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_ticks(listener_of(server.pid())) + cpu_ticks(server.pid()) - cpu_before, ticks_per_second() / 10);
    EXPECT_TRUE(server.process->running());

    // The held handlers end; then service returns.
    held.clear();
    bool served = eventually([&] { return run_exchange(server.port, "hello", false, deadline) == welcome + howdy; },
                             2 * deadline, 100ms);
    EXPECT_TRUE(served);
    std::string out = server.process->out();
    EXPECT_EQ(out.find("-1 child started"), std::string::npos) << out;
    std::printf("process exhaustion: refused client saw the end of stream after %.3f s\n", refused_after);
}

// All clients come from one address and in quick turns, so handlers that
// are still ending may outnumber the default limit per address: that limit
// is off here, as it is not what is tested.
TEST(SignalStorm, ThousandSigchldLoseNoExchange)
{
    ServerProcess server({"-s", "0"}, Launch{});
    constexpr int threads = 10, each = 10;
    std::atomic<int> right{0};
    std::atomic<bool> serving{true};
    std::thread storm([&] {
        int sent = 0;
        while (sent < 1000) {
            kill(listener_of(server.pid()), SIGCHLD);
            ++sent;
            if (sent % 50 == 0)
                std::this_thread::sleep_for(1ms);
        }
        while (serving.load())
            std::this_thread::sleep_for(1ms);
    });
    ThreadGroup clients;
    for (int t = 0; t < threads; ++t)
        clients.start([&] {
            for (int i = 0; i < each; ++i)
                if (run_exchange(server.port, "hello") == welcome + howdy)
                    ++right;
        });
    clients.join();
    serving = false;
    storm.join();
    EXPECT_EQ(right.load(), threads * each);
    EXPECT_TRUE(server.process->running());
    EXPECT_EQ(server.process->err(), "");
    EXPECT_EQ(run_exchange(server.port, "hello"), welcome + howdy);
}

// As in the signal storm, the limit per address is off.
TEST(RandomMessages, RepliesMatchTheReferenceKeywordTest)
{
    ServerProcess server({"-s", "0"}, Launch{});
    constexpr unsigned seed = 20261214;
    constexpr int messages = 3000, threads = 8;
    std::mt19937 random(seed);
    std::vector<std::string> corpus;
    for (int i = 0; i < messages; ++i) {
        std::size_t length = std::uniform_int_distribution<std::size_t>(0, 4096)(random);
        std::string m(length, '\0');
        for (auto &c : m)
            c = static_cast<char>(random() % 256);
        // Plant the keyword in half of them, now and then near byte 200
        // or behind a zero byte, so that both replies are common.
        if (length >= 5 && random() % 2) {
            std::size_t at = random() % 4 == 0 ? 190 + random() % 15 : random() % (length - 4);
            at = std::min(at, length - 5);
            m.replace(at, 5, "hello");
        }
        corpus.push_back(std::move(m));
    }

    std::atomic<int> next{0}, wrong{0};
    std::mutex report_lock;
    ThreadGroup workers;
    for (int t = 0; t < threads; ++t)
        workers.start([&] {
            for (int i; (i = next++) < messages;) {
                const std::string &m = corpus[static_cast<std::size_t>(i)];
                std::string got = run_exchange(server.port, m, m.empty());
                if (got.rfind(welcome + expected_reply(m), 0) != 0) {
                    std::lock_guard<std::mutex> hold(report_lock);
                    if (wrong++ < 3)
                        ADD_FAILURE() << "seed " << seed << ", message " << i << " ("
                                      << m.size() << " bytes): " << printable(m)
                                      << "\nexpected " << printable(expected_reply(m))
                                      << ", got " << printable(got);
                }
            }
        });
    workers.join();
    EXPECT_EQ(wrong.load(), 0) << "seed " << seed;
}

}  // namespace
