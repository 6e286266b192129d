// What the listener does at its limits, and what it says: at the total
// limit it waits for a handler to end; a connection from a source that has
// all its handlers is closed unserved. Each is said at most once a second.
#ifndef GREETING_AT_LIMITS_H
#define GREETING_AT_LIMITS_H

#include "source_key.h"

#include <poll.h>

// At the total limit: waits until a handler ends, a stop comes or one of
// the count descriptors of also is ready (none: count 0), and collects the
// ended handlers. True when one of also is ready. One line when the limit
// is reached, none more while it lasts; it counts as over once the
// listener has gone a second or more without meeting it.
bool wait_at_total_limit(struct pollfd *also = nullptr, unsigned count = 0);

// Closes the connection from a source that has all its handlers running.
void refuse_for_source(int conn, const source_key &source);

#endif
