#include "proxy_intake.h"

#include "clock.h"
#include "handlers.h"
#include "lines.h"
#include "page_economy.h"
#include "proxy_header.h"
#include "report.h"
#include "signals.h"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One connection waiting for its header: the bytes of it read so far.
struct waiting {
    int fd;       // -1: a free place
    bool polled;  // in the epoll set
    sockaddr_in6 balancer;
    long long deadline_ms;
    std::size_t have;
    unsigned char bytes[proxy_header_max];
};

balancer_set trusted;

// In pages that handlers do not share: the listener writes them at every
// step, a handler never reads them.
waiting *places = nullptr;
unsigned *free_places = nullptr;  // a stack of the free places' indexes
unsigned capacity = 0;

// What changes at each connection, in a page that handlers do not share
// either (page_economy.h); a static one until then, and with -i.
struct intake_state {
    unsigned free_count;
    unsigned waiting_count;
    bool timer_armed;
    long long stop_deadline_ms;  // in a graceful stop: when the waits for headers end; else -1
    long long last_refusal_report;
    unsigned refusals_unreported;
};
intake_state first_state = {0, 0, false, -1, -1, 0};
intake_state *state = &first_state;

// Every waiting connection is in the epoll set, with its place's index,
// and so is a timer set to the oldest one's deadline.
int epoll_fd = -1;
int timer_fd = -1;
constexpr std::uint32_t timer_mark = ~0U;

// "127.0.0.1:41000" or "[::1]:41000".
void format_peer(const sockaddr_in6 &peer, char *buf, std::size_t size)
{
    char text[INET6_ADDRSTRLEN] = "?";
    unsigned port = ntohs(peer.sin6_port);
    if (peer.sin6_family == AF_INET) {
        sockaddr_in v4;
        std::memcpy(&v4, &peer, sizeof v4);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
        std::snprintf(buf, size, "%s:%u", text, port);
    } else if (IN6_IS_ADDR_V4MAPPED(&peer.sin6_addr)) {
        inet_ntop(AF_INET, &peer.sin6_addr.s6_addr[12], text, sizeof text);
        std::snprintf(buf, size, "%s:%u", text, port);
    } else {
        inet_ntop(AF_INET6, &peer.sin6_addr, text, sizeof text);
        std::snprintf(buf, size, "[%s]:%u", text, port);
    }
}

// One report a second at most for all refused headers together; the
// others are counted in it.
void report_refusal(const sockaddr_in6 &balancer, const char *why)
{
    if (!once_in(&state->last_refusal_report, 1000, monotonic_ms())) {
        ++state->refusals_unreported;
        return;
    }
    char from[80];
    format_peer(balancer, from, sizeof from);
    if (state->refusals_unreported == 0)
        report("PROXY header from %s refused (%s); its connection is closed", from, why);
    else
        report("PROXY header from %s refused (%s); its connection is closed, and %u more since the last such report",
               from, why, state->refusals_unreported);
    state->refusals_unreported = 0;
}

// The source that a whole header gives: the client's address for a
// relayed TCP connection; the balancer's own for LOCAL (its health
// checks), UNKNOWN and a family without an IP address.
sockaddr_in6 source_of_header(const proxy_header &header, const sockaddr_in6 &balancer)
{
    sockaddr_in6 source = balancer;
    if (header.command != proxy_command::proxy)
        return source;
    if (header.family == proxy_family::tcp4) {
        std::memset(&source, 0, sizeof source);
        std::memcpy(&source, &header.source, sizeof(sockaddr_in));
    } else if (header.family == proxy_family::tcp6) {
        std::memcpy(&source, &header.source, sizeof source);
    }
    return source;
}

enum class outcome {
    waits,
    whole,
    refused,
};

// Reads what has come of the header without waiting: a look at all that
// is there, then a read of exactly the bytes that belong to the header
// (all of them while it is not whole, and only its own once it is).
// *header is the parse once it is whole; *why says what is wrong.
outcome advance(waiting *w, proxy_header *header, const char **why)
{
    for (;;) {
        long n = recv_leaving_errno(w->fd, w->bytes + w->have, proxy_header_max - w->have, MSG_PEEK | MSG_DONTWAIT);
        if (n == -EINTR)
            continue;
        if (n == -EAGAIN || n == -EWOULDBLOCK)
            return outcome::waits;
        if (n < 0) {
            *why = "the connection failed";
            return outcome::refused;
        }
        if (n == 0) {
            *why = w->have == 0 ? "the connection ended before a header" : "the connection ended inside the header";
            return outcome::refused;
        }
        std::size_t seen = w->have + static_cast<std::size_t>(n);
        *header = parse_proxy_header(w->bytes, seen);
        if (header->status == proxy_status::malformed) {
            *why = header->reason;
            return outcome::refused;
        }
        // What belongs to the header: all that was seen while it is not
        // whole (a need for more means none of it lies behind the
        // header's end), else up to its last byte.
        std::size_t take = header->status == proxy_status::complete ? header->length - w->have : seen - w->have;
        long got = recv_leaving_errno(w->fd, w->bytes + w->have, take, MSG_DONTWAIT);
        if (got != static_cast<long>(take)) {
            *why = "the connection failed";
            return outcome::refused;
        }
        w->have += take;
        if (header->status == proxy_status::complete)
            return outcome::whole;
    }
}

void release(unsigned index)
{
    waiting &w = places[index];
    if (w.polled)
        epoll_ctl(epoll_fd, EPOLL_CTL_DEL, w.fd, nullptr);
    w.polled = false;
    w.fd = -1;
    free_places[state->free_count++] = index;
    --state->waiting_count;
}

// Hands a connection whose header is whole to serve, with what the
// handler needs for its line.
void hand_over(int conn, const proxy_header &header, const sockaddr_in6 &balancer, serve_function serve)
{
    // On the stack, in the handler's copy of it while it serves: a static
    // would be one more page that every connection writes.
    relayed_peer relayed = {source_of_header(header, balancer), balancer};
    serve(conn, relayed.client, &relayed);
}

// Moves a waiting connection on; true when it is decided (served or
// closed) and its place free.
bool step(unsigned index, serve_function serve)
{
    waiting &w = places[index];
    proxy_header header;
    const char *why = "";
    outcome result = advance(&w, &header, &why);
    if (result == outcome::waits)
        return false;
    int conn = w.fd;
    sockaddr_in6 balancer = w.balancer;
    // Out of the epoll set before any fork: the handler's copy of the
    // connection would keep it there.
    release(index);
    if (result == outcome::whole) {
        hand_over(conn, header, balancer, serve);
    } else {
        close(conn);
        report_refusal(balancer, why);
    }
    return true;
}

void arm_timer(long long deadline_ms)
{
    itimerspec at = {};
    at.it_value.tv_sec = static_cast<time_t>(deadline_ms / 1000);
    at.it_value.tv_nsec = static_cast<long>(deadline_ms % 1000) * 1000000L;
    timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &at, nullptr);
    state->timer_armed = true;
}

// Closes the connections out of time, and sets the timer to the next
// deadline, or leaves it off when none waits.
void close_late_ones()
{
    long long now = monotonic_ms();
    long long next = -1;
    for (unsigned i = 0; i < capacity && state->waiting_count != 0; ++i) {
        waiting &w = places[i];
        if (w.fd < 0)
            continue;
        if (w.deadline_ms <= now) {
            int conn = w.fd;
            sockaddr_in6 balancer = w.balancer;
            release(i);
            close(conn);
            report_refusal(balancer, "no whole header within 2 seconds");
        } else if (next < 0 || w.deadline_ms < next) {
            next = w.deadline_ms;
        }
    }
    state->timer_armed = false;
    if (next >= 0)
        arm_timer(next);
}

}  // namespace

bool set_up_proxy_intake(const balancer_set &balancers, unsigned max_total)
{
    trusted = balancers;
    capacity = max_total < max_waiting_for_header ? max_total : max_waiting_for_header;
    auto *own_state = static_cast<intake_state *>(listener_only_pages(sizeof(intake_state)));
    if (own_state != nullptr) {
        *own_state = first_state;
        state = own_state;
    }
    places = static_cast<waiting *>(listener_only_pages(capacity * sizeof(waiting)));
    free_places = static_cast<unsigned *>(listener_only_pages(capacity * sizeof(unsigned)));
    epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (own_state == nullptr || places == nullptr || free_places == nullptr || epoll_fd < 0 || timer_fd < 0)
        return false;
    epoll_event timer_event = {};
    timer_event.events = EPOLLIN;
    timer_event.data.u32 = timer_mark;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, timer_fd, &timer_event) != 0)
        return false;
    for (unsigned i = 0; i < capacity; ++i) {
        places[i].fd = -1;
        places[i].polled = false;
        free_places[i] = capacity - 1 - i;
    }
    state->free_count = capacity;
    trusting_balancers = true;
    return true;
}

bool from_trusted_balancer(const sockaddr_in6 &peer) { return is_trusted_balancer(trusted, peer); }

void take_from_balancer(int conn, const sockaddr_in6 &balancer, serve_function serve)
{
    if (state->free_count == 0) {
        // Not reached while the listener keeps to intake_fills_limit; a
        // graceful stop's queue may still bring one.
        close(conn);
        report_refusal(balancer, "too many connections waiting for their header");
        return;
    }
    unsigned index = free_places[--state->free_count];
    waiting &w = places[index];
    w.fd = conn;
    w.polled = false;
    w.balancer = balancer;
    w.have = 0;
    w.deadline_ms = monotonic_ms() + proxy_header_wait_ms;
    if (state->stop_deadline_ms >= 0 && state->stop_deadline_ms < w.deadline_ms)
        w.deadline_ms = state->stop_deadline_ms;
    ++state->waiting_count;
    // The header has usually come with the connection: served at once,
    // without ever joining the epoll set.
    if (step(index, serve))
        return;
    epoll_event event = {};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.u32 = index;
    if (epoll_ctl(epoll_fd, EPOLL_CTL_ADD, conn, &event) != 0) {
        release(index);
        close(conn);
        report_refusal(balancer, "no room to wait for the header");
        return;
    }
    w.polled = true;
    if (!state->timer_armed)
        arm_timer(w.deadline_ms);
}

pollfd intake_poll() { return pollfd{epoll_fd, POLLIN, 0}; }

void serve_intake(serve_function serve)
{
    epoll_event events[64];
    int ready = epoll_wait(epoll_fd, events, 64, 0);
    bool timer_rang = false;
    for (int i = 0; i < ready; ++i) {
        std::uint32_t index = events[i].data.u32;
        if (index == timer_mark) {
            std::uint64_t expirations;
            while (read(timer_fd, &expirations, sizeof expirations) > 0) {
            }
            timer_rang = true;
        } else if (places[index].fd >= 0) {
            step(index, serve);
        }
    }
    if (timer_rang)
        close_late_ones();
}

bool intake_fills_limit()
{
    return state->waiting_count != 0 && (state->free_count == 0 || state->waiting_count + handlers_alive() >= total_limit());
}

void decide_waiting_headers(serve_function serve)
{
    if (state->stop_deadline_ms < 0)
        state->stop_deadline_ms = monotonic_ms() + proxy_header_wait_ms;
    for (unsigned i = 0; i < capacity; ++i)
        if (places[i].fd >= 0 && places[i].deadline_ms > state->stop_deadline_ms)
            places[i].deadline_ms = state->stop_deadline_ms;
    while (state->waiting_count != 0 && stop_requested() == SIGQUIT) {
        long long left = state->stop_deadline_ms - monotonic_ms();
        if (left <= 0) {
            close_late_ones();
            break;
        }
        pollfd p = intake_poll();
        if (wait_within(&p, 1, static_cast<int>(left)) > 0)
            serve_intake(serve);
        write_progress_lines();
        collect_ended_handlers();
    }
}

void serve_from_stop_queue(int conn, const sockaddr_in6 &peer, serve_function serve)
{
    if (!trusting_balancers || !from_trusted_balancer(peer)) {
        serve(conn, peer, nullptr);
        return;
    }
    take_from_balancer(conn, peer, serve);
    decide_waiting_headers(serve);
}

void note_relayed_peer(connection_record *record, const relayed_peer *relayed)
{
    if (relayed == nullptr)
        return;
    record->via = relayed->balancer;
    record->peer = relayed->client;
}

namespace {

// Reads the rest of w's header, what came before already in w, within
// proxy_header_wait_ms; or ends the process with one report.
const relayed_peer *finish_header_or_exit(waiting *w, const sockaddr_in6 &peer)
{
    static relayed_peer relayed;
    long long deadline = monotonic_ms() + proxy_header_wait_ms;
    proxy_header header;
    const char *why = "";
    for (;;) {
        outcome result = advance(w, &header, &why);
        if (result == outcome::whole) {
            relayed = {source_of_header(header, peer), peer};
            return &relayed;
        }
        if (result == outcome::refused)
            break;
        long long left = deadline - monotonic_ms();
        pollfd p = {w->fd, POLLIN, 0};
        if (left <= 0 || (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)) {
            why = "no whole header within 2 seconds";
            break;
        }
    }
    report_refusal(peer, why);
    exit(-1);
}

// The connection handed to a handler at a stop at once, with what of its
// header the listener had read: in pages that the handler shares.
waiting handed;

}  // namespace

const relayed_peer *read_inetd_header_or_exit(int conn, const balancer_set &balancers)
{
    sockaddr_in6 peer = {};
    socklen_t length = sizeof peer;
    if (getpeername(conn, reinterpret_cast<sockaddr *>(&peer), &length) != 0 ||
        !is_trusted_balancer(balancers, peer))
        return nullptr;
    static waiting w;
    w.fd = conn;
    w.have = 0;
    return finish_header_or_exit(&w, peer);
}

void hand_over_waiting_headers(void (*start)(int conn))
{
    for (unsigned i = 0; i < capacity; ++i) {
        if (places[i].fd < 0)
            continue;
        handed = places[i];
        places[i].fd = -1;
        start(handed.fd);
    }
    state->waiting_count = 0;
}

const relayed_peer *read_header_or_exit(int conn)
{
    handed.fd = conn;
    return finish_header_or_exit(&handed, handed.balancer);
}
