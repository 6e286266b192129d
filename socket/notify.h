// Readiness and status to the service manager that started the server: one
// datagram to the socket that $NOTIFY_SOCKET names, as systemd's sd_notify
// sends it, written out here so that the static server needs no libsystemd.
#ifndef GREETING_NOTIFY_H
#define GREETING_NOTIFY_H

// Takes the notify socket's address from NOTIFY_SOCKET (a path, or "@name"
// for an abstract socket) and removes the variable from the environment,
// so that no handler ever sees it. Returns true when there is a socket to
// tell; without one, or with an address that is neither form, every call
// below does nothing. Call it once, before the first fork.
bool take_notify_socket();

// Sends state (lines such as "READY=1" or "STATUS=...", joined by
// newlines) in one datagram. Returns false when it could not be sent, and
// true when it was, or when there is no notify socket.
bool notify_state(const char *state);

// True when take_notify_socket found a socket to tell.
bool notify_socket_known();

// In a listener that the first process started (reaper.h): from now on
// each state goes, followed by a zero byte, into fd (a pipe that does not
// wait), for the first process to send: systemd takes messages from the
// main process alone. A state that the pipe has no room for is dropped.
void relay_notifications_through(int fd);

// READY=1 with a first status: the server listens and serves.
void notify_ready();

// STOPPING=1 with the handlers that a graceful stop now waits for.
void notify_stopping(unsigned alive);

// STATUS= with the handlers alive, sent only when their number differs
// from the one last sent, and then once a second has passed since, or at
// once when it is 0: a comparison, and a clock read when the number
// changed, is all it costs the listener's loop otherwise. The second form
// takes the time (CLOCK_MONOTONIC, in milliseconds) from its caller.
void notify_handlers_alive(unsigned alive);
void notify_handlers_alive_at(unsigned alive, long long now_milliseconds);

#endif
