// The listener's signals: the ends of its handlers wake it, and a lost
// output stream does not kill it. Handler processes get the defaults back.
#ifndef GREETING_SIGNALS_H
#define GREETING_SIGNALS_H

// Ignores SIGPIPE and SIGXFSZ in the listener: a progress line or report
// that cannot be written is dropped, and serving goes on.
void ignore_output_signals();

// Blocks SIGCHLD everywhere except in the two waits below, so that the end
// of a handler interrupts nothing but a wait.
void watch_handler_ends();

// Waits until a connection is waiting on the listener (true), or a handler
// has ended (false).
bool wait_for_connection_or_handler_end(int listener);

// Waits until some handler has ended.
void wait_for_handler_end();

// In a new handler process: SIGPIPE's default action, so that a handler
// whose peer has reset the connection ends at its send as any program would.
void restore_default_signals();

#endif
