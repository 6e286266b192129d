// One clock for the listener and its handlers: CLOCK_MONOTONIC, and the
// "at most once in a while" that its reports and statuses keep to. Inline:
// a handler that reads the clock must not fault in a page of code for it.
#ifndef GREETING_CLOCK_H
#define GREETING_CLOCK_H

#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

// Milliseconds since some fixed moment.
inline long long monotonic_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Nanoseconds, read by a system call rather than through the vDSO: for a
// new handler, which has none of the vDSO's pages mapped yet
// (page_economy.h).
inline long long monotonic_ns_by_system_call()
{
    struct timespec now;
    syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// True when at least interval_ms have passed since *last (or *last is -1,
// never), and then *last becomes now.
inline bool once_in(long long *last, long long interval_ms, long long now)
{
    if (*last >= 0 && now - *last < interval_ms)
        return false;
    *last = now;
    return true;
}

#endif
