// The listener's signals: the ends of its handlers wake it, a lost output
// stream does not kill it, and a stop is acted on only where no connection
// is in its hands. Handlers get the dispositions the server started with.
#ifndef GREETING_SIGNALS_H
#define GREETING_SIGNALS_H

#include <poll.h>
#include <sys/types.h>

// Drops SIGPIPE and SIGXFSZ, catches the stop signals (SIGTERM, SIGINT,
// SIGHUP, and SIGQUIT for a graceful stop) unless they were ignored at
// start, and holds back SIGCHLD and the stop signals everywhere except in
// the waits below and in the writes that let them in.
void set_up_listener_signals();

// Waits until a connection is waiting on one of the count listening
// sockets (each with POLLIN in its events), and returns the index of one
// that has one, looking first at index `first` and on from there, so that
// no socket is served before the others for ever. Returns -1 when a
// handler has ended or a stop signal came instead.
int wait_for_connection_or_handler_end(struct pollfd *listeners, unsigned count, unsigned first);

// Waits until some handler has ended, or a stop signal came.
void wait_for_handler_end();

// Waits at most timeout_ms until one of fds (none: count 0) is ready, a
// handler has ended or a stop signal came. Returns what ppoll returns.
int wait_within(struct pollfd *fds, unsigned count, int timeout_ms);

// True when a handler may have ended since the last call: a SIGCHLD came,
// either while a wait let it in or held back since (then it is taken here,
// without its action running, so that the next wait is not cut short by
// it). False means that every handler that had ended by the last call
// that returned true has been collected since, if its caller collected
// then. Always true before set_up_listener_signals.
bool take_handler_end_signal();

// The stop asked for so far: 0 for none, SIGQUIT for a graceful stop, or the
// signal of a stop at once (SIGTERM, SIGINT, SIGHUP), which outranks it.
int stop_requested();

// Ends the listener by the stop signal's default action, as if it had never
// been caught, so that whoever started it sees how it ended.
[[noreturn]] void end_by_signal(int signal_number);

// Waits at most timeout_ms (-1: without end) until fd takes output, with
// the stop signals let in. Returns 1 when it does, 0 when the time ran out,
// and -1 when a signal came or the wait failed.
int wait_until_writable(int fd, int timeout_ms);

// Lets the stop signals interrupt what follows (a write that may wait for a
// reader), or holds them back again. A stop that comes in between is only
// noted; the listener acts on it at its next wait.
void let_stop_signals_in();
void hold_stop_signals();

// In a new handler process: the signal mask that the server was started
// with, and in effect its dispositions, so that a handler ends at a send to
// a reset connection, or at Ctrl-C or SIGTERM, as any program would. (The
// listener's actions put the started one back, and act on it, the first time
// their signal comes to a handler process.) SIGQUIT, the graceful stop, is
// the exception: a handler that it reaches finishes its exchange.
void restore_default_signals();

// In a listener that the first process started (reaper.h): this process is
// the listener from now on, for the actions that tell it from a handler.
void note_listener_process();

// In the first process, once the listener is its child: each stop signal
// that comes, unless it was ignored at start, is passed on to the
// listener, which acts on it; SIGCHLD stays held back but in the wait
// below.
void forward_stop_signals_to(pid_t listener);

// In the first process: waits until a child has ended, a stop came or fd
// (nullptr: none) is ready. True when fd is ready.
bool wait_for_child_end_or(struct pollfd *fd);

// The same for a server that is itself the handler of one connection (-i),
// after set_up_listener_signals: from here on its signals act on it as on
// a handler process.
void serve_as_handler();

#endif
