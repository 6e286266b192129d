// refuse-new-handshakes: puts the filter of a graceful stop on the listening
// TCP sockets of running servers, for a root that is about to stop them.
//
// Usage: refuse-new-handshakes PID...
//
// A server that runs without privileges cannot put the filter on itself
// where the kernel keeps socket filters to CAP_NET_ADMIN; then a handshake
// under way when its last socket closes is reset. The package's removal,
// which stops the socket units first (so the server's copy is the last),
// runs this as root on each server it is about to stop. Each server then
// finds the filter on its sockets at its stop, serves what waits and what
// is under way, and closes them with the filter still on. The sockets are
// found among the descriptors 3 to 66 (a server's listening sockets come
// first) of the process PID and of its children (the listener is a child
// of the process that systemd started), through pidfd_getfd, which needs
// the right to trace them. Exits 0 when every PID was looked at, 1 when one could not be,
// 2 on a bad command line.
#include "handshake_filter.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int first_fd = 3;
constexpr int last_fd = 66;

bool is_tcp_listener(int fd)
{
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value == 0)
        return false;
    length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &value, &length) == 0 && value == IPPROTO_TCP;
}

// Puts the filter on each listening TCP socket of the process; false when
// the process could not be looked at. quiet: says nothing of a process
// that could not be looked at (a child may end at any time).
bool refuse_for(const char *name, long pid, bool quiet = false)
{
    int process = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (process == -1) {
        if (!quiet)
            fprintf(stderr, "refuse-new-handshakes: %s: pidfd_open: %s\n", name, strerror(errno));
        return false;
    }
    bool looked = true;
    for (int fd = first_fd; fd <= last_fd; ++fd) {
        int copy = static_cast<int>(syscall(SYS_pidfd_getfd, process, fd, 0));
        if (copy == -1) {
            if (errno == EBADF)
                continue;  // no descriptor of that number
            if (quiet)
                break;
            fprintf(stderr, "refuse-new-handshakes: %s: pidfd_getfd: %s\n", name, strerror(errno));
            looked = false;
            break;
        }
        if (is_tcp_listener(copy)) {
            if (!refuse_new_handshakes(copy))
                fprintf(stderr, "refuse-new-handshakes: %s: setsockopt SO_ATTACH_FILTER: %s\n", name,
                        strerror(errno));
        }
        close(copy);
    }
    close(process);
    return looked;
}

// The same for each child of the process, as far as they can be looked at.
void refuse_for_children(const char *name, long pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", pid, pid);
    FILE *list = fopen(path, "re");
    if (list == nullptr)
        return;
    for (long child; fscanf(list, "%ld", &child) == 1;)
        refuse_for(name, child, true);
    fclose(list);
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "Usage: refuse-new-handshakes PID...\n");
        return 2;
    }
    bool all = true;
    for (int i = 1; i < argc; ++i) {
        char *end = nullptr;
        errno = 0;
        long pid = strtol(argv[i], &end, 10);
        if (errno != 0 || end == argv[i] || *end != '\0' || pid <= 0 || pid > INT_MAX) {
            fprintf(stderr, "refuse-new-handshakes: not a process id: '%s'\n", argv[i]);
            return 2;
        }
        all = refuse_for(argv[i], pid) && all;
        refuse_for_children(argv[i], pid);
    }
    return all ? 0 : 1;
}
