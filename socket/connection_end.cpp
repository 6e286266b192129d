#include "connection_end.h"

#include "clock.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

// Reads and discards what the client sends, until it closes its side, for
// at most linger_milliseconds and linger_byte_limit bytes. Touched only
// when a client sent more than its message: a static buffer, so that a
// handler that has nothing to discard faults in no page for it.
void discard_input(int conn, std::size_t already)
{
    static char sink[16384];
    long long start = monotonic_ms();
    std::size_t discarded = already;
    while (discarded < linger_byte_limit) {
        long long waited = monotonic_ms() - start;
        if (waited >= linger_milliseconds)
            return;
        struct pollfd p = {conn, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(linger_milliseconds - waited));
        if (ready == 0)
            return;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        ssize_t n = recv(conn, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0)
            return;  // the client's end of the stream: a clean close
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return;
        }
        discarded += static_cast<std::size_t>(n);
    }
}
