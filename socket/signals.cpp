#include "signals.h"

#include "listener_memory.h"
#include "options.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>

namespace {

// Only there so that SIGCHLD interrupts the waits; the work is done outside.
void note_handler_end(int) {}

// The signal masks of the listener, all made from the one it was started
// with (which handlers get back):
sigset_t started_mask;
sigset_t waiting_mask;  // in the waits: as started, SIGCHLD let in
sigset_t open_mask;     // elsewhere: SIGCHLD held back
sigset_t handing_mask;  // from a wait until the connection is handed on:
                        // the stop signals held back too

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

// Room for the signal frames that the kernel writes when it runs a handler:
// a frame holds the whole register state, several KiB on processors with
// wide vector registers. Pages are given only as they are touched.
constexpr std::size_t signal_stack_size = 64 * 1024;

void set_action(int signal_number, void (*action)(int), int flags = 0)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = action;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    sigaction(signal_number, &sa, nullptr);
}

// Has signal handlers run on a stack that handlers do not share. On the
// listener's own stack, the frame of each SIGCHLD, which reaches several
// KiB below the wait, would write a stack page that the newest handler
// still shares, and so copy it. False when the memory cannot be had: the
// frames then go on the stack, as they would anyway.
bool use_listener_only_signal_stack()
{
    void *memory = listener_only_pages(signal_stack_size);
    if (memory == nullptr)
        return false;
    stack_t st;
    memset(&st, 0, sizeof st);
    st.ss_sp = memory;
    st.ss_size = signal_stack_size;
    return sigaltstack(&st, nullptr) == 0;
}

// ppoll that leaves errno alone. The C library's wrapper sets errno when a
// SIGCHLD ends the wait, which happens at most exchanges; errno shares a
// page with the thread's control block, and the newest handler still shares
// that page, so each such write would copy it. Returns what the kernel
// returns: the number of ready descriptors, or minus an error number.
long poll_leaving_errno(struct pollfd *fds, unsigned count, const sigset_t *mask)
{
#if defined(__x86_64__) && defined(__linux__)
    // The kernel's signal set is 64 bits, not the C library's 1024.
    constexpr long kernel_sigset_size = 8;
    long result;
    register long r10 __asm__("r10") = reinterpret_cast<long>(mask);
    register long r8 __asm__("r8") = kernel_sigset_size;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "0"(static_cast<long>(SYS_ppoll)), "D"(fds), "S"(static_cast<long>(count)),
                       "d"(0L), "r"(r10), "r"(r8)
                     : "rcx", "r11", "memory");
    return result;
#else
    int result = ppoll(fds, count, nullptr, mask);
    return result >= 0 ? result : -errno;
#endif
}

}  // namespace

void set_up_listener_signals()
{
    // A progress line or report that cannot be written is dropped, and
    // serving goes on.
    set_action(SIGPIPE, SIG_IGN);
    set_action(SIGXFSZ, SIG_IGN);

    sigprocmask(SIG_SETMASK, nullptr, &started_mask);
    waiting_mask = started_mask;
    sigdelset(&waiting_mask, SIGCHLD);
    open_mask = started_mask;
    sigaddset(&open_mask, SIGCHLD);
    handing_mask = open_mask;
    for (int s : stop_signals)
        sigaddset(&handing_mask, s);
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    set_action(SIGCHLD, note_handler_end, use_listener_only_signal_stack() ? SA_ONSTACK : 0);
}

int wait_for_connection_or_handler_end(const int *listeners, unsigned count, unsigned first)
{
    // ppoll lets SIGCHLD in only while it waits, so an end that comes just
    // before the wait still ends it at once. While connections keep coming
    // it returns them first and leaves the signal pending, so the caller
    // collects ended handlers after every wait, not only after a signal.
    // The stop signals are held back from here on, and ppoll lets them in
    // only while it waits, so that none can strike between the accept and
    // the fork that are to follow.
    sigprocmask(SIG_SETMASK, &handing_mask, nullptr);
    struct pollfd p[max_listen_addresses];
    if (count > max_listen_addresses)
        count = max_listen_addresses;
    for (unsigned i = 0; i < count; ++i)
        p[i] = {listeners[i], POLLIN, 0};
    if (poll_leaving_errno(p, count, &waiting_mask) > 0) {
        for (unsigned k = 0; k < count; ++k) {
            unsigned i = (first + k) % count;
            if (p[i].revents != 0)
                return static_cast<int>(i);
        }
    }
    allow_stop_signals();
    return -1;
}

void wait_for_handler_end() { poll_leaving_errno(nullptr, 0, &waiting_mask); }

void allow_stop_signals() { sigprocmask(SIG_SETMASK, &open_mask, nullptr); }

void restore_default_signals()
{
    set_action(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &started_mask, nullptr);
}
