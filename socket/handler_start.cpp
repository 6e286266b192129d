#include "handler_start.h"

#include "listen_socket.h"
#include "page_economy.h"
#include "signals.h"

#include <unistd.h>

namespace {

connection_handler handler = nullptr;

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
    // is never accepted from.
    if (conn > first_passed_fd)
        close_range(first_passed_fd, static_cast<unsigned>(conn) - 1, 0);
    if ((start & held_above_bit) != 0)
        close_range(static_cast<unsigned>(conn) + 1, ~0U, 0);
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
