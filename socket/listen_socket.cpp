// The hand-over protocol takes a few lines, so it is written out here rather
// than taken from libsystemd: that library would make the statically linked
// server a dynamic program, and a dynamic program forks measurably slower.
#include "listen_socket.h"

#include "net_common.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

[[noreturn]] void refuse_inherited(const char *program, const char *why)
{
    fprintf(stderr, "%s: %s\n", program, why);
    exit(-1);
}

}  // namespace

bool socket_was_passed(const char *program)
{
    std::string pid = take_variable("LISTEN_PID");
    std::string fds = take_variable("LISTEN_FDS");
    take_variable("LISTEN_FDNAMES");

    // A LISTEN_PID of another process was meant for that process (a parent
    // that did not clean up), not for this one.
    unsigned long listen_pid = 0;
    if (!parse_whole_number(pid.c_str(), 1, 0x7fffffff, &listen_pid) ||
        listen_pid != static_cast<unsigned long>(getpid()))
        return false;
    if (fds != "1") {
        fprintf(stderr, "%s: expected one inherited socket, but LISTEN_FDS is '%s'\n", program,
                fds.c_str());
        exit(-1);
    }
    return true;
}

int inherited_listener_or_exit(const char *program, std::uint16_t port)
{
    const int fd = inherited_socket_fd;
    int listening = 0, type = 0, protocol = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == -1 || listening != 1)
        refuse_inherited(program, "inherited descriptor 3 is not a listening socket");
    len = sizeof type;
    getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
    len = sizeof protocol;
    getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
    sockaddr_in local{};
    len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) == -1 ||
        local.sin_family != AF_INET || type != SOCK_STREAM || protocol != IPPROTO_TCP)
        refuse_inherited(program, "inherited descriptor 3 is not an IPv4 TCP socket");
    if (ntohs(local.sin_port) != port) {
        fprintf(stderr, "%s: the inherited socket listens on port %u, not on port %u\n", program,
                ntohs(local.sin_port), port);
        exit(-1);
    }
    return fd;
}

int bound_listener_or_exit(std::uint16_t port)
{
    in_addr any;
    any.s_addr = inet_addr("0.0.0.0");
    sockaddr_in endpoint = make_endpoint(any, port);

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener == -1)
        report_and_exit("socket");
    if (bind(listener, reinterpret_cast<sockaddr *>(&endpoint), sizeof endpoint) == -1)
        report_and_exit("bind");
    // The largest queue the system allows: a burst of clients waits there
    // instead of being left connected to a queue that has overflowed.
    if (listen(listener, SOMAXCONN) == -1)
        report_and_exit("listen");
    return listener;
}
