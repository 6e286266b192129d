#include "connection_log.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Set once in the listener before its first fork, read in the handlers.
bool log_enabled = false;

long long monotonic_ns()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// The peer as "127.0.0.1:50312" or "[::1]:50312" into buf.
void format_peer(const sockaddr_in6 &peer, char *buf, std::size_t size)
{
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.sin6_family == AF_INET) {
        sockaddr_in v4;
        memcpy(&v4, &peer, sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        snprintf(buf, size, "%s:%u", text, ntohs(v4.sin_port));
    } else if (peer.sin6_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr)) {
        // An IPv4 client that reached an IPv6 socket: shown as the IPv4
        // address it is, as the per-source limit counts it.
        inet_ntop(AF_INET, &peer.sin6_addr.s6_addr[12], text, sizeof text);
        snprintf(buf, size, "%s:%u", text, ntohs(peer.sin6_port));
    } else if (peer.sin6_family == AF_INET6) {
        inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
        snprintf(buf, size, "[%s]:%u", text, ntohs(peer.sin6_port));
    } else {
        snprintf(buf, size, "%s", peer.sin6_family == 0 ? "unknown" : "local");
    }
}

}  // namespace

void enable_connection_log() { log_enabled = true; }
bool connection_log_enabled() { return log_enabled; }

void begin_connection_record(connection_record *record, int conn, const sockaddr *peer)
{
    record->start_ns = monotonic_ns();
    memset(&record->peer, 0, sizeof record->peer);
    if (peer != nullptr) {
        std::size_t size = peer->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        memcpy(&record->peer, peer, size);
    } else {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getpeername(conn, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
            if (address.ss_family == AF_INET || address.ss_family == AF_INET6)
                memcpy(&record->peer, &address, address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
            else
                record->peer.sin6_family = address.ss_family;
        }
    }
    signal(SIGPIPE, SIG_IGN);
}

std::size_t format_connection_line(char *buf, pid_t pid, const sockaddr_in6 &peer, std::size_t received,
                                   const char *reply, long long ms)
{
    char where[INET6_ADDRSTRLEN + 16];
    format_peer(peer, where, sizeof where);
    int len = snprintf(buf, connection_line_size, "pid=%d peer=%s received=%zu reply=%s ms=%lld\n", pid,
                       where, received, reply, ms);
    if (len < 0)
        return 0;
    return static_cast<std::size_t>(len) < connection_line_size ? static_cast<std::size_t>(len)
                                                                 : connection_line_size - 1;
}

void write_connection_line(const connection_record &record, std::size_t received, const char *reply)
{
    char line[connection_line_size];
    long long ms = (monotonic_ns() - record.start_ns) / 1000000;
    std::size_t len = format_connection_line(line, getpid(), record.peer, received, reply, ms);
    // One write, so that the lines of handlers that end together never mix.
    ssize_t ignored = write(STDERR_FILENO, line, len);
    (void)ignored;
}
