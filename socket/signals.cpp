#include "signals.h"

#include "listener_memory.h"
#include "options.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Only there so that SIGCHLD interrupts the waits; the work is done outside.
void note_handler_end(int) {}

volatile sig_atomic_t stop_signal = 0;

// A stop at once outranks a graceful one that came before it; a graceful
// one never replaces a stop at once.
void note_stop(int signal_number)
{
    if (signal_number != SIGQUIT || stop_signal == 0)
        stop_signal = signal_number;
}

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int changed_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGCHLD};
constexpr unsigned changed_count = sizeof changed_signals / sizeof changed_signals[0];

// What the server was started with, which handlers get back.
struct sigaction started_actions[changed_count];
sigset_t started_mask;
sigset_t waiting_mask;  // in the waits: as started, SIGCHLD and stops let in
sigset_t writing_mask;  // in a write that may wait: stops let in
sigset_t open_mask;     // elsewhere: SIGCHLD and the stops held back
bool masks_set = false;

// Room for the signal frames that the kernel writes when it runs a handler:
// a frame holds the whole register state, several KiB on processors with
// wide vector registers. Pages are given only as they are touched.
constexpr std::size_t signal_stack_size = 64 * 1024;

// Installs the action without SA_RESTART, so that a caught signal ends a
// write or wait that would block, instead of resuming it.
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

bool ignored_at_start(int signal_number)
{
    for (unsigned i = 0; i < changed_count; ++i)
        if (changed_signals[i] == signal_number)
            return started_actions[i].sa_handler == SIG_IGN;
    return false;
}

}  // namespace

void set_up_listener_signals()
{
    for (unsigned i = 0; i < changed_count; ++i)
        sigaction(changed_signals[i], nullptr, &started_actions[i]);

    // A progress line or report that cannot be written is dropped, and
    // serving goes on.
    set_action(SIGPIPE, SIG_IGN);
    set_action(SIGXFSZ, SIG_IGN);

    sigprocmask(SIG_SETMASK, nullptr, &started_mask);
    waiting_mask = started_mask;
    sigdelset(&waiting_mask, SIGCHLD);
    open_mask = started_mask;
    sigaddset(&open_mask, SIGCHLD);
    writing_mask = open_mask;
    // A stop signal ignored at start (nohup, a background job of a script)
    // stays ignored, as it would for any program.
    for (int s : stop_signals) {
        if (ignored_at_start(s))
            continue;
        sigdelset(&waiting_mask, s);
        sigaddset(&open_mask, s);
        sigdelset(&writing_mask, s);
    }
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    masks_set = true;
    int on_stack = use_listener_only_signal_stack() ? SA_ONSTACK : 0;
    set_action(SIGCHLD, note_handler_end, on_stack);
    for (int s : stop_signals)
        if (!ignored_at_start(s))
            set_action(s, note_stop, on_stack);
}

int wait_for_connection_or_handler_end(const int *listeners, unsigned count, unsigned first)
{
    // ppoll lets SIGCHLD and the stops in only while it waits, so a signal
    // that comes just before the wait still ends it at once. While
    // connections keep coming it returns them first and leaves SIGCHLD
    // pending, so the caller collects ended handlers after every wait, not
    // only after a signal.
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
    return -1;
}

void wait_for_handler_end() { poll_leaving_errno(nullptr, 0, &waiting_mask); }

int stop_requested() { return stop_signal; }

void end_by_signal(int signal_number)
{
    set_action(signal_number, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    raise(signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    // Not reached: the default action of every stop signal ends the process.
    _exit(128 + signal_number);
}

void let_stop_signals_in()
{
    if (masks_set)
        sigprocmask(SIG_SETMASK, &writing_mask, nullptr);
}

void hold_stop_signals()
{
    if (masks_set)
        sigprocmask(SIG_SETMASK, &open_mask, nullptr);
}

void restore_default_signals()
{
    for (unsigned i = 0; i < changed_count; ++i)
        sigaction(changed_signals[i], &started_actions[i], nullptr);
    sigprocmask(SIG_SETMASK, &started_mask, nullptr);
}
