// The listener's bookkeeping of its handler processes: how many are alive,
// how many for each peer address, and the collection of ended ones.
#ifndef GREETING_HANDLERS_H
#define GREETING_HANDLERS_H

#include <netinet/in.h>
#include <sys/types.h>

// Sets the limits and makes room for the bookkeeping: at most max_total
// handlers alive, and at most max_per_source of them for one peer address
// (0: no such limit; a value above max_total acts as max_total). Returns
// false when the memory cannot be had.
bool track_handlers(unsigned max_total, unsigned max_per_source);

// True when max_total handlers are alive: no new one may start.
bool handlers_at_limit();

// True when the peer address (network order) has as many handlers alive as
// one source may have.
bool source_is_full(in_addr_t peer);

// Records a started handler for a peer address, and its end.
void handler_started(pid_t pid, in_addr_t peer);
void handler_ended(pid_t pid);

unsigned handlers_alive();
unsigned handlers_of_source(in_addr_t peer);
unsigned source_limit();  // 0 when there is none
unsigned total_limit();

// Collects every handler process that has ended, without waiting, and
// records each end. Returns how many were collected.
unsigned collect_ended_handlers();

#endif
