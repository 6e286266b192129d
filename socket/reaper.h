// The reaping of handlers away from the listener: the process the server
// was started as collects every handler's end and passes the pids on, and
// the listener, its child, only counts them.
//
// A handler's end costs whoever collects it the handler's teardown, and
// the kernel frees a collected process after a grace period, by callbacks
// queued on the core that collected it. In the listener those callbacks,
// tens of thousands a second under load, run in its time or in a softirq
// thread that preempts it there, and each wait for them is a wait of the
// clients queued behind it. So handlers are started as the listener's
// siblings (page_economy.h), and their parent, the first process, collects
// them on a core of its own. It writes their pids into a pipe and tells
// the listener with a SIGCHLD, which the listener takes as it took its
// own children's (signals.h), and reads the pipe in one go (handlers.h).
//
// The first process stays what its starter sees: the pid that a shell or
// systemd has, its stop signals passed on to the listener, and the
// listener's end as its own (exit status or signal). The listener dies
// with it. Where no pipe or process can be had, the listener is the first
// process and collects its handlers itself, as it always can.
#ifndef GREETING_REAPER_H
#define GREETING_REAPER_H

// Starts the listener as a child of the calling process, which then
// collects the handlers for good and never returns from this call. In the
// listener, returns the descriptor to read the ends from; -1 (no reaper:
// the caller reaps) when the split could not be made. Call it once, after
// the listening sockets are open and before any listener-only pages are
// taken (page_economy.h), which the listener would find zero-filled.
int split_off_listener();

#endif
