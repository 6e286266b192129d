// The listener's bookkeeping of its handler processes: how many are alive,
// how many for each source (source_key.h), and the collection of ended ones.
#ifndef GREETING_HANDLERS_H
#define GREETING_HANDLERS_H

#include "source_key.h"

#include <sys/types.h>

// Sets the limits and makes room for the bookkeeping: at most max_total
// handlers alive, and at most max_per_source of them for one source (0: no
// such limit; a value above max_total acts as max_total). Returns false
// when the memory cannot be had.
bool track_handlers(unsigned max_total, unsigned max_per_source);

// True when max_total handlers are alive: no new one may start.
bool handlers_at_limit();

// True when the source has as many handlers alive as one source may have.
bool source_is_full(const source_key &source);

// Records a handler that this listener started for a source, and its end.
// The end of a process that was not recorded (a child that the server
// inherited, or one reported twice) changes nothing.
void handler_started(pid_t pid, const source_key &source);
void handler_ended(pid_t pid);

// Records that a handler has served its connection and is about to end:
// from now on it counts for the total, until its end, but no longer for
// its source, whose peer may connect again at once.
void handler_served(pid_t pid);

unsigned handlers_alive();
unsigned handlers_of_source(const source_key &source);  // alive and not yet served
unsigned source_limit();                                // 0 when there is none
unsigned total_limit();

// From now on the ends come from fd, as the pids (32 bits each, in the
// machine's order) of processes that the first process collected
// (reaper.h), read without waiting, instead of from the listener's own
// children. Call it once, after track_handlers.
void take_reported_ends(int fd);

// With reported ends, which come late (the first process must run first):
// the handlers' own notices that they have served (handler_start.h), pids
// of 32 bits read without waiting from fd (-1: none), at each collection
// and whenever a source looks full. Call it once, after track_handlers.
void take_served_notices(int fd);

// Collects every child process that has ended, without waiting, and records
// each end; or, with reported ends, every end reported so far. Returns how
// many were collected.
unsigned collect_ended_handlers();

// The same, but only when a SIGCHLD says that a handler may have ended
// since the last look (take_handler_end_signal in signals.h): once a pass
// of the listener's loop, this costs no system call while no handler has
// ended, and one more than the ends collected when some have.
unsigned collect_signalled_handler_ends();

// Collects at most one ended handler, without waiting, and records its
// end: true when there was one. Between the connections of one turn of
// the listener, so that the collection is spread over the turn: all of it
// at the turn's end would hold up every client queued meanwhile at once,
// which shows in their p99. With reported ends, nothing: there an end
// costs the listener no teardown, and those reported are collected in one
// read at each pass.
bool collect_one_ended_handler();

// source_is_full, looked at again after collecting the ends signalled
// meanwhile when the source is full: a place that a handler of the source
// has freed since the last pass is its connection's.
bool source_is_full_now(const source_key &source);

// How often the bookkeeping was found out of step with the handlers alive
// and recounted. The first time is reported on stderr; serving goes on.
unsigned bookkeeping_repairs();

#endif
