// The listener's signals: the ends of its handlers wake it, a lost output
// stream does not kill it, and a stop never falls between accepting a
// connection and handing it to its handler. Handlers get the defaults back.
#ifndef GREETING_SIGNALS_H
#define GREETING_SIGNALS_H

// Ignores SIGPIPE and SIGXFSZ, and holds back SIGCHLD everywhere except in
// the waits below.
void set_up_listener_signals();

// Waits until a connection is waiting on one of the count listening
// sockets, and returns the index of one that has one, looking first at
// index `first` and on from there, so that no socket is served before the
// others for ever. Returns -1 when a handler has ended instead. On a
// socket, the stop signals (SIGTERM, SIGINT, SIGHUP) are held back until
// allow_stop_signals: they keep their default action and end the listener,
// but never while a connection is in its hands and no handler has it yet.
int wait_for_connection_or_handler_end(const int *listeners, unsigned count, unsigned first);

// Waits until some handler has ended.
void wait_for_handler_end();

// Lets the stop signals in again, once the accepted connection is handed on
// or closed: before any write or pause that may wait, so that a slow reader
// of the progress lines never keeps the listener from being stopped.
void allow_stop_signals();

// In a new handler process: SIGPIPE's default action and the signal mask
// that the server was started with, so that a handler ends at a send to a
// reset connection, or at Ctrl-C, as any program would.
void restore_default_signals();

#endif
