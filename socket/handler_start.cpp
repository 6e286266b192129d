#include "handler_start.h"

#include "listen_socket.h"
#include "page_economy.h"
#include "signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace {

connection_handler handler = nullptr;

// The write end of the pipe of served notices, or -1; set before the first
// handler starts.
int served_fd = -1;

// Set in the handler only, so that without -p no handler writes to this
// page.
const relayed_peer *relayed = nullptr;

// What a handler process starts with, in the one word it is given: the
// connection, whether the listener held others above it, and whether the
// header is still to be read.
constexpr long held_above_bit = 1;
constexpr long read_header_bit = 2;
constexpr int flag_bits = 2;

constexpr long start_word(int conn, bool held_above, bool read_header)
{
    return static_cast<long>(conn) << flag_bits | (held_above ? held_above_bit : 0) |
           (read_header ? read_header_bit : 0);
}

static_assert(sizeof(relayed_peer) <= max_carried_bytes, "a relayed peer goes with its handler");

[[noreturn]] void begin_handler(long start, const void *carried)
{
    int conn = static_cast<int>(start >> flag_bits);
    // Once the listener has stopped, nobody may hold a listening queue that
    // is never accepted from. Kept: the connection and the pipe of served
    // notices; above both there is something only when the listener held
    // connections there.
    int low = served_fd >= 0 && served_fd < conn ? served_fd : conn;
    int high = served_fd > conn ? served_fd : conn;
    if (low > first_passed_fd)
        close_range(first_passed_fd, static_cast<unsigned>(low) - 1, 0);
    if (high - low > 1)
        close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
    if ((start & held_above_bit) != 0)
        close_range(static_cast<unsigned>(high) + 1, ~0U, 0);
    restore_default_signals();
    if (carried != nullptr)
        relayed = static_cast<const relayed_peer *>(carried);
    if ((start & read_header_bit) != 0)
        relayed = read_header_or_exit(conn);
    handler(conn);
    _exit(-1);  // a handler does not return; should one, it failed
}

}  // namespace

void set_connection_handler(connection_handler serve) { handler = serve; }

int set_up_served_notices()
{
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return -1;
    served_fd = ends[1];
    return ends[0];
}

void tell_listener_served()
{
    if (served_fd < 0)
        return;
    // Whole or not at all (a full pipe drops it: the end frees the place).
    auto pid = static_cast<std::uint32_t>(getpid());
    ssize_t written = write(served_fd, &pid, sizeof pid);
    (void)written;
}

pid_t start_connection_handler(int conn, bool held_above, const relayed_peer *peer)
{
    return start_handler_process(begin_handler, start_word(conn, held_above, false), peer,
                                 peer != nullptr ? sizeof *peer : 0);
}

void start_header_reader(int conn)
{
    start_handler_process(begin_handler, start_word(conn, true, true));
    close(conn);
}

const relayed_peer *relayed_client() { return relayed; }

void set_relayed_client(const relayed_peer *peer) { relayed = peer; }
