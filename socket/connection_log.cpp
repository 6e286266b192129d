#include "connection_log.h"

#include "clock.h"
#include "report.h"

#include <arpa/inet.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace {

// Appends to a line being built, never beyond its end. The line is built by
// hand rather than with snprintf: the formatting code of stdio spans pages
// that a new handler would fault in only for this.
struct line_builder {
    char *buf;
    std::size_t size;
    std::size_t len;

    void text(const char *t)
    {
        while (*t != '\0' && len + 1 < size)
            buf[len++] = *t++;
        buf[len] = '\0';
    }

    void number(unsigned long long n)
    {
        char digits[24];
        std::size_t count = 0;
        do {
            digits[count++] = static_cast<char>('0' + n % 10);
            n /= 10;
        } while (n != 0);
        while (count > 0 && len + 1 < size)
            buf[len++] = digits[--count];
        buf[len] = '\0';
    }

    void ipv4(const unsigned char *bytes, std::uint16_t port_network_order)
    {
        for (int i = 0; i < 4; ++i) {
            if (i != 0)
                text(".");
            number(bytes[i]);
        }
        text(":");
        number(ntohs(port_network_order));
    }
};

// The peer as "127.0.0.1:50312" or "[::1]:50312".
void add_peer(line_builder *line, const sockaddr_in6 &peer)
{
    if (peer.sin6_family == AF_INET) {
        sockaddr_in v4;
        memcpy(&v4, &peer, sizeof v4);
        line->ipv4(reinterpret_cast<const unsigned char *>(&v4.sin_addr), v4.sin_port);
    } else if (peer.sin6_family == AF_INET6 && IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr)) {
        // An IPv4 client that reached an IPv6 socket: shown as the IPv4
        // address it is, as the per-source limit counts it.
        line->ipv4(&peer.sin6_addr.s6_addr[12], peer.sin6_port);
    } else if (peer.sin6_family == AF_INET6) {
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
        line->text("[");
        line->text(text);
        line->text("]:");
        line->number(ntohs(peer.sin6_port));
    } else {
        line->text(peer.sin6_family == 0 ? "unknown" : "local");
    }
}

}  // namespace

void begin_connection_record(connection_record *record, int conn)
{
    record->start_ns = monotonic_ns_by_system_call();
    memset(&record->peer, 0, sizeof record->peer);
    memset(&record->via, 0, sizeof record->via);
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (getpeername(conn, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        if (address.ss_family == AF_INET || address.ss_family == AF_INET6)
            memcpy(&record->peer, &address, address.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
        else
            record->peer.sin6_family = address.ss_family;
    }
    signal(SIGPIPE, SIG_IGN);
}

std::size_t format_connection_line(char *buf, pid_t pid, const sockaddr_in6 &peer, std::size_t received,
                                   const char *reply, long long ms, const sockaddr_in6 *via)
{
    buf[0] = '\0';
    line_builder line{buf, connection_line_size, 0};
    line.text("pid=");
    line.number(static_cast<unsigned long long>(pid));
    line.text(" peer=");
    add_peer(&line, peer);
    if (via != nullptr) {
        line.text(" via=");
        add_peer(&line, *via);
    }
    line.text(" received=");
    line.number(received);
    line.text(" reply=");
    line.text(reply);
    line.text(" ms=");
    line.number(static_cast<unsigned long long>(ms < 0 ? 0 : ms));
    line.text("\n");
    return line.len;
}

namespace {

volatile sig_atomic_t line_wait_over = 0;

void end_line_wait(int) { line_wait_over = 1; }

// Set with -i when stderr is the connection: the name that the line goes
// to the system log under. Null: the line goes to stderr.
const char *syslog_name = nullptr;

// The line (without its line feed) to the system log through syslog(3),
// under the same bound as a write to stderr: syslog(3) tries twice (after
// a failed send it connects again and sends once more), so the alarm
// repeats, and each try is cut off after connection_line_wait_seconds.
void send_to_syslog(const char *line, std::size_t length)
{
    struct itimerval every = {{connection_line_wait_seconds, 0}, {connection_line_wait_seconds, 0}};
    setitimer(ITIMER_REAL, &every, nullptr);
    openlog(syslog_name, LOG_NDELAY, LOG_DAEMON);
    syslog(LOG_INFO, "%.*s", static_cast<int>(length), line);
    closelog();
    struct itimerval off {};
    setitimer(ITIMER_REAL, &off, nullptr);
}

}  // namespace

void write_connection_line(const connection_record &record, std::size_t received, const char *reply)
{
    char line[connection_line_size];
    long long ms = (monotonic_ns_by_system_call() - record.start_ns) / 1000000;
    std::size_t len = format_connection_line(line, getpid(), record.peer, received, reply, ms,
                                             record.via.sin6_family != 0 ? &record.via : nullptr);

    // A stderr that nobody reads (a stopped log reader, a paused pager, a
    // terminal held with Ctrl-S) must not hold the handler, and with it a
    // place under the limits and a graceful stop: the write gives up after
    // connection_line_wait_seconds, and the line is dropped. The alarm's
    // action is installed without SA_RESTART, so that it ends the write.
    struct sigaction on_alarm;
    memset(&on_alarm, 0, sizeof on_alarm);
    on_alarm.sa_handler = end_line_wait;
    sigemptyset(&on_alarm.sa_mask);
    sigaction(SIGALRM, &on_alarm, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
    if (syslog_name != nullptr) {
        send_to_syslog(line, len - 1);
        return;
    }
    alarm(connection_line_wait_seconds);

    // One write, so that the lines of handlers that end together never mix;
    // written again only when another signal (a graceful stop) cut it off
    // before any of it went out.
    while (write(STDERR_FILENO, line, len) < 0 && errno == EINTR && line_wait_over == 0) {
    }
    alarm(0);
}

void send_connection_line_to_syslog()
{
    const char *program = program_name();
    const char *slash = strrchr(program, '/');
    syslog_name = slash != nullptr ? slash + 1 : program;
}
