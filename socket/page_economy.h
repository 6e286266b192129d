// The page economy of fork-per-connection: what keeps an exchange from
// copying or faulting in pages it does not need.
//
// After a fork the listener and the new handler share every page, and the
// first write to one by either of them copies it. The listener goes on to
// its next wait while the handler serves, so each page the listener writes
// between a fork and that wait (a stack page, errno, a buffer, a table) is
// copied once per exchange, and on some processors a copied page costs more
// than the rest of the exchange. Each page of code or data that a handler
// touches for the first time is a page fault too. So:
// - what changes at each connection lives in pages that handlers do not
//   share (listener_only_pages), and the listener's signal frames go on a
//   stack of such pages (signals.cpp);
// - the listener runs on a stack of its own that handlers never get (it is
//   wiped at each fork), and keeps the process's first stack from them
//   too; a handler process starts on a stack of its own, which the
//   listener never writes (run_listener, start_handler_process). So no
//   stack page is shared, the listener copies none after a fork, and a
//   fork makes the page tables of one stack fewer. Where that cannot be
//   done (another processor, the sanitizers), the loop runs on the
//   process's stack from a page boundary, and everything between a fork
//   and the next wait fits in that one page: no deep frames (no
//   snprintf), no sockaddr_storage on the stack;
// - the system calls that fail or are interrupted at most exchanges go
//   without the C library's wrapper, which would write errno, on the page
//   of the thread's control block (recv_leaving_errno, ppoll_leaving_errno,
//   take_pending_signal_leaving_errno);
// - the kernel's updates of the restartable-sequence area, on that page
//   too, are switched off (stop_thread_area_updates);
// - a handler is started without fork's clean-up of the C library's
//   state (start_handler_process), reads the clock by a system call, not
//   through the vDSO (clock.h), and ends by _exit.
// And what does not belong to one connection is paid once per wake-up of
// the listener, not once per connection: each wake-up takes every
// connection that waits (up to a bound), reads the ends that the first
// process has collected (reaper.h) only when SIGCHLD says some have come
// (it is held back and taken without being delivered: no signal frame, no
// interrupted wait), and writes the progress lines of the wake-up in one
// write, from a buffer in listener-only pages.
// Each of these is measured by bench/costs.sh: page faults and system calls
// per exchange, in the listener and in a handler, at several concurrencies.
#ifndef GREETING_PAGE_ECONOMY_H
#define GREETING_PAGE_ECONOMY_H

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>

// Pages that handler processes do not share: after a fork they find them
// zero-filled, so the listener's writes into them never copy a page that a
// handler still maps. Returns nullptr when the memory cannot be had.
void *listener_only_pages(std::size_t bytes);

// Stops the kernel from updating this thread's restartable-sequence area,
// which the C library registers at start and which nothing here uses.
// Harmless where there is none.
void stop_thread_area_updates();

// Runs loop(arg) as the listener, for good. Where this is built for
// x86-64 Linux without the sanitizers, and the memory can be had, on a
// stack that handler processes never get, with the process's first stack
// kept from them too (only the listener's frames, which it no longer
// returns to, are there: nothing a handler reads may live on it, such as
// argv). Elsewhere on the process's stack, moved down to a page boundary,
// so that the loop's frames, which take well under a page, never straddle
// two.
[[noreturn]] void run_listener(void (*loop)(const void *), const void *arg);

// What a handler process runs first: arg as the listener gave it, and a
// copy of the bytes it carried (nullptr when none). It never returns.
using handler_entry = void (*)(long arg, const void *carried);

// The most bytes that a handler can be given to carry.
constexpr std::size_t max_carried_bytes = 256;

// Starts a handler process that runs entry(arg, copy), where copy holds
// the size bytes at carried as they were at the start (at most
// max_carried_bytes), on a stack of its own once run_listener has made
// one. Returns its pid in the listener, or -1 with errno set (E2BIG when
// size is above max_carried_bytes).
//
// Unlike fork, it does not reset in the new process the C library's locks
// and lists (stdio's, the loader's, the thread list), which a
// single-threaded listener never holds and whose writes would copy three
// pages in every handler, nor the thread block's copy of the thread's id.
// A handler calls nothing that needs them: only system calls and string
// functions, then _exit. Carried bytes are written to the top of the
// handlers' stack, so a start that carries some copies that page once in
// the listener: keep it to the rare kinds of connection.
pid_t start_handler_process(handler_entry entry, long arg, const void *carried = nullptr, std::size_t size = 0);

// From now on each handler process is started as a sibling of the caller,
// a child of its parent (CLONE_PARENT), which collects it (reaper.h).
void start_handlers_beside_listener();

// A system call of up to six arguments without the C library's wrapper:
// returns what the kernel returns, a result or minus an error number, and
// leaves errno alone.
inline long system_call_leaving_errno(long number, long a, long b, long c, long d = 0, long e = 0, long f = 0)
{
#if defined(__x86_64__) && defined(__linux__)
    long result;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
#else
    int saved = errno;
    long result = syscall(number, a, b, c, d, e, f);
    if (result == -1) {
        result = -errno;
        errno = saved;
    }
    return result;
#endif
}

// recv, leaving errno alone: a byte count, or minus an error number.
inline long recv_leaving_errno(int fd, void *buf, std::size_t len, int flags)
{
    return system_call_leaving_errno(SYS_recvfrom, fd, reinterpret_cast<long>(buf), static_cast<long>(len), flags);
}

// ppoll with no time limit, leaving errno alone: the number of ready
// descriptors, or minus an error number (-EINTR when a signal that mask
// lets in came).
inline long ppoll_leaving_errno(struct pollfd *fds, unsigned count, const sigset_t *mask)
{
    // The kernel's signal set is 64 bits, not the C library's 1024.
    constexpr long kernel_sigset_size = 8;
    return system_call_leaving_errno(SYS_ppoll, reinterpret_cast<long>(fds), count, 0,
                                     reinterpret_cast<long>(mask), kernel_sigset_size);
}

// Takes one of the signals in set that is pending and held back, without
// waiting and without running its action: the signal's number, or minus
// an error number (-EAGAIN when none of them is pending).
inline long take_pending_signal_leaving_errno(const sigset_t *set)
{
    constexpr long kernel_sigset_size = 8;
    static const struct timespec no_wait = {0, 0};
    return system_call_leaving_errno(SYS_rt_sigtimedwait, reinterpret_cast<long>(set), 0,
                                     reinterpret_cast<long>(&no_wait), kernel_sigset_size);
}

#endif
