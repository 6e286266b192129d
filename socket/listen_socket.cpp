// The hand-over protocol takes a few lines, so it is written out here rather
// than taken from libsystemd: that library would make the statically linked
// server a dynamic program, and a dynamic program forks measurably slower.
#include "listen_socket.h"

#include "endpoint.h"
#include "report.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The value of an environment variable, removed from the environment.
std::string take_variable(const char *name)
{
    const char *value = getenv(name);
    std::string copy = value != nullptr ? value : "";
    unsetenv(name);
    return copy;
}

[[noreturn]] void refuse_inherited(int fd, const char *why)
{
    complain("inherited descriptor %d is not %s", fd, why);
    exit(-1);
}

// Checks one passed socket, or ends the process.
void check_inherited(int fd, std::uint16_t port)
{
    int listening = 0, type = 0, protocol = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == -1 || listening != 1)
        refuse_inherited(fd, "a listening socket");
    len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    len = sizeof protocol;
    getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
    sockaddr_storage local{};
    len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == -1 ||
        (local.ss_family != AF_INET && local.ss_family != AF_INET6) || type != SOCK_STREAM ||
        protocol != IPPROTO_TCP)
        refuse_inherited(fd, "an IPv4 or IPv6 TCP socket");
    // The port lies at the same offset in both families.
    std::uint16_t local_port = ntohs(reinterpret_cast<const sockaddr_in *>(&local)->sin_port);
    if (local_port != port) {
        complain("the inherited socket at descriptor %d listens on port %u, not on port %u", fd, local_port, port);
        exit(-1);
    }
}

// After the "bind" report: which address, and what usually helps.
void explain_bind_failure(const ip_endpoint &endpoint, int error)
{
    char where[endpoint_text_size];
    format_endpoint(endpoint, where);
    const char *remedy = nullptr;
    if (error == EADDRINUSE)
        remedy = "another server holds it, or the connections of one that stopped less than a minute "
                 "ago do; wait, choose another port, start every server on it with -r, or run the "
                 "server socket-activated, which restarts without that wait";
    else if (error == EACCES)
        remedy = "ports below 1024 need privilege (CAP_NET_BIND_SERVICE) or socket activation";
    else if (error == EADDRNOTAVAIL)
        remedy = "no interface of this machine has that address";
    if (remedy != nullptr)
        complain("cannot listen on %s: %s", where, remedy);
}

// One socket listening at the endpoint, or the failure exit. v6_only sets
// IPV6_V6ONLY on an IPv6 socket either way, so that the system's default
// (net.ipv6.bindv6only) never decides. reuse sets SO_REUSEADDR (-r).
int listen_at_or_exit(const ip_endpoint &endpoint, bool set_v6_only, int v6_only,
                      bool reuse)
{
    int fd = socket(endpoint.address.ss_family, SOCK_STREAM, 0);
    if (fd == -1)
        report_and_exit("socket");
    // The connections that a stopped server closed last wait out TIME_WAIT
    // on its port for a minute; with the option on their sockets and on
    // this one, they no longer keep a new server from binding.
    int on = 1;
    if (reuse)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (set_v6_only)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof v6_only);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&endpoint.address), endpoint.length) == -1) {
        int error = errno;
        fflush(stdout);
        errno = error;
        report_error("bind");
        explain_bind_failure(endpoint, error);
        exit(-1);
    }
    // The largest queue the system allows: a burst of clients waits there
    // instead of being left connected to a queue that has overflowed.
    if (listen(fd, SOMAXCONN) == -1)
        report_and_exit("listen");
    return fd;
}

}  // namespace

namespace {

// Only the listener's wait blocks, and it lets the stop signals in; an
// accept that blocked would hold them back for as long as it waits.
listen_set without_blocking(listen_set set)
{
    for (unsigned i = 0; i < set.count; ++i)
        fcntl(set.fds[i], F_SETFL, fcntl(set.fds[i], F_GETFL) | O_NONBLOCK);
    return set;
}

}  // namespace

unsigned sockets_passed()
{
    std::string pid = take_variable("LISTEN_PID");
    std::string fds = take_variable("LISTEN_FDS");
    take_variable("LISTEN_FDNAMES");

    // A LISTEN_PID of another process was meant for that process (a parent
    // that did not clean up), not for this one.
    unsigned long listen_pid = 0;
    if (!parse_whole_number(pid.c_str(), 1, 0x7fffffff, &listen_pid) ||
        listen_pid != static_cast<unsigned long>(getpid()))
        return 0;
    unsigned long count = 0;
    if (!parse_whole_number(fds.c_str(), 1, max_listen_addresses, &count)) {
        complain("expected 1 to %u inherited sockets, but LISTEN_FDS is '%s'",
                 max_listen_addresses, fds.c_str());
        exit(-1);
    }
    return static_cast<unsigned>(count);
}

listen_set inherited_listeners_or_exit(unsigned count, std::uint16_t port)
{
    listen_set set{};
    for (unsigned i = 0; i < count; ++i) {
        int fd = first_passed_fd + static_cast<int>(i);
        check_inherited(fd, port);
        set.fds[set.count++] = fd;
    }
    return without_blocking(set);
}

listen_set bound_listeners_or_exit(const server_options &options)
{
    listen_set set{};
    if (options.address_count == 0) {
        // As it always was: every IPv4 interface, and no socket option
        // unless -r asks for one.
        in_addr any;
        any.s_addr = inet_addr("0.0.0.0");
        ip_endpoint endpoint{};
        sockaddr_in v4 = make_endpoint(any, options.port);
        std::memcpy(&endpoint.address, &v4, sizeof v4);
        endpoint.length = sizeof v4;
        set.fds[set.count++] = listen_at_or_exit(endpoint, false, 0, options.reuse_address);
        return without_blocking(set);
    }
    bool ipv4_given = false;
    for (unsigned i = 0; i < options.address_count; ++i)
        ipv4_given = ipv4_given || options.addresses[i].address.ss_family == AF_INET;
    for (unsigned i = 0; i < options.address_count; ++i) {
        const ip_endpoint &endpoint = options.addresses[i];
        bool v6 = endpoint.address.ss_family == AF_INET6;
        // "::" alone serves IPv4 too (dual stack); beside IPv4 addresses of
        // their own, or for any other IPv6 address, a socket is IPv6 only.
        int v6_only = is_any_address(endpoint) && !ipv4_given ? 0 : 1;
        set.fds[set.count++] = listen_at_or_exit(endpoint, v6, v6_only, options.reuse_address);
    }
    return without_blocking(set);
}
