// The graceful stop (SIGQUIT): every connection already queued is served,
// a client that comes later is refused rather than left waiting, and the
// listener ends with status 0 once its last handler has.
#ifndef GREETING_GRACEFUL_STOP_H
#define GREETING_GRACEFUL_STOP_H

#include "listen_socket.h"

#include <netinet/in.h>

// Raises the soft limit on open descriptors, up to the hard one, to what a
// graceful stop holds at most at once, so that it takes its queue in one
// turn where it can. Call it once at start.
void reserve_descriptors_for_stop(unsigned listeners);

// Stops gracefully. The connections waiting in the listening queues are
// taken, in turns as descriptors and room allow, and each is handed to
// serve as the limits allow; a source at its limit waits for a place, as it
// would have in the queue. New handshakes are refused from the start of the
// stop, so that no client completes one and is then reset; those under way
// have a short grace, then the sockets close. own_queues: the sockets were
// bound here; passed ones go back to the service manager as they came, and
// what comes later is left to it for the next server (or, once it has
// closed its copy, refused).
// A stop at once (SIGTERM, SIGINT, SIGHUP) ends it by that signal at once.
// serve must close its copy of the connection.
[[noreturn]] void stop_gracefully(const listen_set &listeners, bool own_queues,
                                  void (*serve)(int conn, const sockaddr_in6 &peer));

#endif
