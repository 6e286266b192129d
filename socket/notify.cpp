// The notify protocol is one datagram of "KEY=VALUE" lines to a Unix
// socket. A socket is made for each message and closed at once, so that no
// descriptor of it is ever inherited by a handler; messages are rare (at
// start, at a stop, and a status at most once a second).
#include "notify.h"

#include "clock.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

sockaddr_un notify_address;
socklen_t notify_address_length = 0;  // 0: nobody to tell

// With a first process: the pipe that it sends the states from.
int relay_fd = -1;

// The status last sent, and when the next may go.
unsigned status_alive = 0;
long long status_due = 0;

}  // namespace

bool take_notify_socket()
{
    const char *value = getenv("NOTIFY_SOCKET");
    std::size_t length = value != nullptr ? strlen(value) : 0;
    notify_address_length = 0;
    status_alive = 0;
    status_due = 0;
    // A path, or an abstract name written with "@" for its leading zero
    // byte; either must fit sun_path (no terminating zero is needed).
    if (length >= 2 && (value[0] == '/' || value[0] == '@') && length <= sizeof notify_address.sun_path) {
        memset(&notify_address, 0, sizeof notify_address);
        notify_address.sun_family = AF_UNIX;
        memcpy(notify_address.sun_path, value, length);
        if (value[0] == '@')
            notify_address.sun_path[0] = '\0';
        notify_address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    }
    unsetenv("NOTIFY_SOCKET");
    return notify_address_length != 0;
}

bool notify_socket_known() { return notify_address_length != 0; }

void relay_notifications_through(int fd) { relay_fd = fd; }

bool notify_state(const char *state)
{
    if (notify_address_length == 0)
        return true;
    if (relay_fd >= 0) {
        // With its zero byte, in one write of less than PIPE_BUF: whole or
        // not at all.
        std::size_t length = strlen(state) + 1;
        return write(relay_fd, state, length) == static_cast<ssize_t>(length);
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return false;
    ssize_t sent = sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&notify_address),
                          notify_address_length);
    close(fd);
    return sent == static_cast<ssize_t>(strlen(state));
}

void notify_ready()
{
    notify_state("READY=1\nSTATUS=Serving; handlers alive: 0");
}

void notify_stopping(unsigned alive)
{
    char text[96];
    snprintf(text, sizeof text, "STOPPING=1\nSTATUS=Stopping; handlers to finish: %u", alive);
    notify_state(text);
}

void notify_handlers_alive(unsigned alive)
{
    if (notify_address_length == 0 || alive == status_alive)
        return;
    notify_handlers_alive_at(alive, monotonic_ms());
}

void notify_handlers_alive_at(unsigned alive, long long now_milliseconds)
{
    // The last handler's end goes at once, so that an idle server never
    // shows the count of its last burst; it follows a status sent by the
    // rule of a second, so these are at most two a second as well.
    if (notify_address_length == 0 || alive == status_alive || (alive != 0 && now_milliseconds < status_due))
        return;
    status_alive = alive;
    status_due = now_milliseconds + 1000;
    char text[64];
    snprintf(text, sizeof text, "STATUS=Serving; handlers alive: %u", alive);
    notify_state(text);
}
