// greeting_load: a load generator that speaks the client's side of the
// greeting exchange over loopback.
//
// Usage: greeting_load [-a ADDRESS] [-r SOURCES] [-P] PORT CONCURRENCY EXCHANGES
//
// Runs CONCURRENCY connections at a time until EXCHANGES exchanges are done,
// to ADDRESS (127.0.0.1 by default; ::1 or another IPv4 or IPv6 address).
// With -r, each connection comes from one of SOURCES random addresses in
// 127.0.0.0/8 (IPv4 only), so that the server sees a crowd of peers.
// With -P, each connection opens with a PROXY protocol version 2 header, as
// a balancer's does (HAProxy's send-proxy-v2), that names the connection's
// own end as the client, sent with the handshake's first data.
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

#include <random>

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

// The version 2 header of a relayed TCP connection from its own local end
// to the server; empty when the ends cannot be read.
std::string proxy_header_of(int fd, const sockaddr_storage &server)
{
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0)
        return "";
    std::string h("\r\n\r\n\0\r\nQUIT\n", 12);
    h += '\x21';  // version 2, PROXY
    auto put = [&h](const void *p, std::size_t n) { h.append(static_cast<const char *>(p), n); };
    if (local.ss_family == AF_INET) {
        const auto *s = reinterpret_cast<const sockaddr_in *>(&local);
        const auto *d = reinterpret_cast<const sockaddr_in *>(&server);
        h += '\x11';  // TCP over IPv4
        h += std::string("\0\x0c", 2);
        put(&s->sin_addr, 4), put(&d->sin_addr, 4), put(&s->sin_port, 2), put(&d->sin_port, 2);
    } else {
        const auto *s = reinterpret_cast<const sockaddr_in6 *>(&local);
        const auto *d = reinterpret_cast<const sockaddr_in6 *>(&server);
        h += '\x21';  // TCP over IPv6
        h += std::string("\0\x24", 2);
        put(&s->sin6_addr, 16), put(&d->sin6_addr, 16), put(&s->sin6_port, 2), put(&d->sin6_port, 2);
    }
    return h;
}

// One exchange from a source address (or from any, when from is null),
// behind a PROXY header when asked; true when every byte was right.
bool one_exchange(const sockaddr_storage &server, socklen_t server_len, const sockaddr_in *from, bool proxy)
{
    int fd = socket(server.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (from != nullptr) {
        // The local port is chosen at connect, per destination, so that
        // many connections from one address do not run out of ports.
        int one = 1;
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        if (bind(fd, reinterpret_cast<const sockaddr *>(from), sizeof *from) != 0) {
            close(fd);
            return false;
        }
    }
    bool ok = false;
    std::string got;
    bool connected = connect(fd, reinterpret_cast<const sockaddr *>(&server), server_len) == 0;
    if (connected && proxy) {
        std::string header = proxy_header_of(fd, server);
        connected = !header.empty() &&
                    send(fd, header.data(), header.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(header.size());
    }
    if (connected) {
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

// The server's endpoint for an IPv4 or IPv6 address text; false if neither.
bool make_server(const char *address, int port, sockaddr_storage *server, socklen_t *len)
{
    std::memset(server, 0, sizeof *server);
    auto *v4 = reinterpret_cast<sockaddr_in *>(server);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(server);
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        *len = sizeof *v4;
        return true;
    }
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        *len = sizeof *v6;
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char *argv[])
{
    const char *address = "127.0.0.1";
    long sources = 0;
    bool proxy = false;
    int option;
    while ((option = getopt(argc, argv, "a:r:P")) != -1) {
        if (option == 'a')
            address = optarg;
        else if (option == 'r')
            sources = std::atol(optarg);
        else if (option == 'P')
            proxy = true;
        else
            sources = -1;
    }
    if (argc - optind != 3 || sources < 0) {
        std::fprintf(stderr, "Usage: %s [-a ADDRESS] [-r SOURCES] [-P] PORT CONCURRENCY EXCHANGES\n", argv[0]);
        return 2;
    }
    int port = std::atoi(argv[optind]);
    int concurrency = std::atoi(argv[optind + 1]);
    long total = std::atol(argv[optind + 2]);
    if (port < 1 || port > 65535 || concurrency < 1 || total < 1) {
        std::fprintf(stderr, "%s: PORT must be 1 to 65535, CONCURRENCY and EXCHANGES positive\n", argv[0]);
        return 2;
    }

    sockaddr_storage server;
    socklen_t server_len = 0;
    if (!make_server(address, port, &server, &server_len) || (sources > 0 && server.ss_family != AF_INET)) {
        std::fprintf(stderr, "%s: ADDRESS must be an IPv4 or IPv6 address, and IPv4 with -r\n", argv[0]);
        return 2;
    }

    // The crowd of peers: random addresses in 127.0.0.0/8.
    std::vector<sockaddr_in> crowd(static_cast<std::size_t>(sources));
    std::mt19937 random(20261214);
    for (auto &peer : crowd) {
        std::memset(&peer, 0, sizeof peer);
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(0x7f000000u | (static_cast<std::uint32_t>(random()) & 0xffffffu));
        if (peer.sin_addr.s_addr == htonl(0x7f000000u))
            peer.sin_addr.s_addr = htonl(0x7f000002u);
    }

    std::atomic<long> next{0}, failed{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(concurrency));
    std::vector<std::thread> workers;
    auto start = Clock::now();
    for (int w = 0; w < concurrency; ++w)
        workers.emplace_back([&, w] {
            auto &mine = latencies[static_cast<std::size_t>(w)];
            std::mt19937 pick(static_cast<unsigned>(w));
            while (next++ < total) {
                const sockaddr_in *from = crowd.empty() ? nullptr : &crowd[pick() % crowd.size()];
                auto begun = Clock::now();
                if (!one_exchange(server, server_len, from, proxy))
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
