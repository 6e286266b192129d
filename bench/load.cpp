// greeting_load: a load generator that speaks the client's side of the
// greeting exchange over loopback.
//
// Usage: greeting_load PORT CONCURRENCY EXCHANGES
//
// Runs CONCURRENCY connections at a time until EXCHANGES exchanges are done.
// Each exchange connects, reads the 18-byte greeting, sends "hello", reads
// the reply to the end of the stream and checks every byte. Prints one line:
//   exchanges=N seconds=S rate=R p50_us=A p99_us=B failed=F
// and exits 1 if any exchange failed or was wrong (the run is then invalid).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char expected_greeting[] = "Welcome fair user\n";
const char expected_reply[] = "howdy there!\n";

// Reads until the end of the stream. The socket's receive time limit (10 s a
// read) makes a stuck server fail the exchange instead of hanging the run.
bool read_to_end(int fd, std::string *got)
{
    char buf[256];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        got->append(buf, static_cast<std::size_t>(n));
    }
}

// One exchange; true when every byte was right.
bool one_exchange(const sockaddr_in &server)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    bool ok = false;
    std::string got;
    if (connect(fd, reinterpret_cast<const sockaddr *>(&server), sizeof server) == 0) {
        char greeting[sizeof expected_greeting - 1];
        ssize_t n = recv(fd, greeting, sizeof greeting, MSG_WAITALL);
        if (n == static_cast<ssize_t>(sizeof greeting) &&
            std::memcmp(greeting, expected_greeting, sizeof greeting) == 0 &&
            send(fd, "hello", 5, MSG_NOSIGNAL) == 5 && read_to_end(fd, &got))
            ok = got == expected_reply;
    }
    close(fd);
    return ok;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc != 4) {
        std::fprintf(stderr, "Usage: %s PORT CONCURRENCY EXCHANGES\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[1]);
    int concurrency = std::atoi(argv[2]);
    long total = std::atol(argv[3]);
    if (port < 1 || port > 65535 || concurrency < 1 || total < 1) {
        std::fprintf(stderr, "%s: PORT must be 1 to 65535, CONCURRENCY and EXCHANGES positive\n", argv[0]);
        return 2;
    }

    sockaddr_in server;
    std::memset(&server, 0, sizeof server);
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<std::uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    std::atomic<long> next{0}, failed{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(concurrency));
    std::vector<std::thread> workers;
    auto start = Clock::now();
    for (int w = 0; w < concurrency; ++w)
        workers.emplace_back([&, w] {
            auto &mine = latencies[static_cast<std::size_t>(w)];
            while (next++ < total) {
                auto begun = Clock::now();
                if (!one_exchange(server))
                    ++failed;
                mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
            }
        });
    for (auto &w : workers)
        w.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    std::vector<double> all;
    for (auto &l : latencies)
        all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * static_cast<double>(all.size())))]; };
    std::printf("exchanges=%zu seconds=%.3f rate=%.1f p50_us=%.0f p99_us=%.0f failed=%ld\n", all.size(),
                seconds, static_cast<double>(all.size()) / seconds, at(0.50), at(0.99), failed.load());
    return failed.load() == 0 ? 0 : 1;
}
