// The orderly end of a served connection: the reply is never destroyed by
// the handler's own close.
#ifndef GREETING_CONNECTION_END_H
#define GREETING_CONNECTION_END_H

#include "page_economy.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

// After its reply, a handler reads and discards what the client still sends
// for at most this long and this many bytes before it closes.
constexpr int linger_milliseconds = 10000;
constexpr std::size_t linger_byte_limit = std::size_t{1} << 20;

// Reads and discards what the client still sends, until it closes its
// side, within the linger bounds; already counts what was read of it.
void discard_input(int conn, std::size_t already);

// Ends the connection in order after the reply, so that the handler's own
// close never destroys it. A close with unread input makes the kernel
// reset the connection and drop what it has not sent yet, and some client
// stacks then drop what they have received but not read. So:
// - shutdown sends the FIN behind the reply at once, and with it the reply,
//   whatever Nagle's algorithm would hold back while the greeting is not
//   yet acknowledged;
// - input still unread is read and discarded, so that the close sends no
//   reset. The common client, whose message was all read, costs one look
//   that finds nothing (or its end of stream); so does one that keeps its
//   connection open and sends nothing more. A message that filled the read
//   (message_filled_the_read) may have more behind it that has not arrived
//   yet, so that one waits for it as well.
// A client that keeps streaming is cut off at the bound, and only then may
// the close send a reset. Inline, as the rest of the handler's usual path.
inline void end_in_order(int conn, bool message_filled_the_read)
{
    shutdown(conn, SHUT_WR);
    char probe;
    long n = recv_leaving_errno(conn, &probe, 1, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && n != -EAGAIN && n != -EINTR))
        return;
    if (n < 0 && !message_filled_the_read)
        return;
    discard_input(conn, n > 0 ? 1 : 0);
}

#endif
