#include "signals.h"

#include "page_economy.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

volatile sig_atomic_t stop_signal = 0;

constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int lost_output_signals[] = {SIGPIPE, SIGXFSZ};
constexpr int changed_signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ, SIGCHLD};
constexpr unsigned changed_count = sizeof changed_signals / sizeof changed_signals[0];

// What the server was started with, which handlers get back.
struct sigaction started_actions[changed_count];

// The listener. Handler processes inherit its actions, and each action
// below gives way to the one the server was started with the first time
// its signal comes to a handler process, instead of every handler putting
// all of them back at its start: seven system calls a handler for signals
// that almost never come.
pid_t listener_pid = 0;

// In a handler process: puts back the action the server was started with
// for the signal and, unless it is SIGCHLD, sends the signal again. It is
// held back while this function's handler runs, then acts as it would have
// if the action had been put back at the fork: it ends the process, or is
// ignored. SIGQUIT is the graceful stop of the whole server, handlers
// included: a handler finishes its exchange, so that Ctrl-\ in a terminal,
// which reaches every process of the group, cuts off no client. False in
// the listener.
bool act_as_started_in_a_handler(int signal_number)
{
    if (getpid() == listener_pid)
        return false;
    if (signal_number == SIGQUIT)
        return true;
    int saved = errno;
    for (unsigned i = 0; i < changed_count; ++i)
        if (changed_signals[i] == signal_number)
            sigaction(signal_number, &started_actions[i], nullptr);
    if (signal_number != SIGCHLD)
        kill(getpid(), signal_number);
    errno = saved;
    return true;
}

// What the listener's actions note for its loop. In listener-only pages
// once set_up_listener_signals has run (an action that wrote a static
// variable would copy the page that the newest handler shares with it).
struct listener_notes {
    volatile sig_atomic_t handler_ended;
};
listener_notes fallback_notes;
listener_notes *notes = &fallback_notes;

// So that SIGCHLD interrupts the waits that let it in, and notes it for
// take_handler_end_signal; the collection is done outside.
void note_handler_end(int signal_number)
{
    if (!act_as_started_in_a_handler(signal_number))
        notes->handler_ended = 1;
}

// A stop at once outranks a graceful one that came before it; a graceful
// one never replaces a stop at once.
void note_stop(int signal_number)
{
    if (act_as_started_in_a_handler(signal_number))
        return;
    if (signal_number != SIGQUIT || stop_signal == 0)
        stop_signal = signal_number;
}

// In the listener, a line that cannot be written is dropped: the write
// fails, and serving goes on. A handler dies of it, as any program would.
void note_lost_output(int signal_number) { act_as_started_in_a_handler(signal_number); }
sigset_t started_mask;
sigset_t waiting_mask;  // in the waits: as started, SIGCHLD and stops let in
sigset_t writing_mask;  // in a write that may wait: stops let in
sigset_t open_mask;     // elsewhere: SIGCHLD and the stops held back
sigset_t child_only;    // SIGCHLD alone, to take it while it is held back
bool masks_set = false;

// Room for the signal frames that the kernel writes when it runs a handler:
// a frame holds the whole register state, several KiB on processors with
// wide vector registers. Pages are given only as they are touched.
constexpr std::size_t signal_stack_size = std::size_t{64} * 1024;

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
    listener_pid = getpid();
    if (void *memory = listener_only_pages(sizeof(listener_notes)))
        notes = new (memory) listener_notes{};
    for (unsigned i = 0; i < changed_count; ++i)
        sigaction(changed_signals[i], nullptr, &started_actions[i]);
    int on_stack = use_listener_only_signal_stack() ? SA_ONSTACK : 0;

    // A progress line or report that cannot be written is dropped, and
    // serving goes on. Caught rather than ignored, so that handlers still
    // die of them as they would have (an ignored action would be theirs to
    // put back at every start), unless they were ignored at start.
    for (int s : lost_output_signals)
        if (!ignored_at_start(s))
            set_action(s, note_lost_output, on_stack);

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
    sigemptyset(&child_only);
    sigaddset(&child_only, SIGCHLD);
    sigprocmask(SIG_SETMASK, &open_mask, nullptr);
    masks_set = true;
    set_action(SIGCHLD, note_handler_end, on_stack);
    for (int s : stop_signals)
        if (!ignored_at_start(s))
            set_action(s, note_stop, on_stack);
}

int wait_for_connection_or_handler_end(struct pollfd *listeners, unsigned count, unsigned first)
{
    // ppoll lets SIGCHLD and the stops in only while it waits, so a signal
    // that comes just before the wait still ends it at once. While
    // connections keep coming it returns them first and leaves SIGCHLD
    // pending, so the caller looks for it (take_handler_end_signal) at every
    // pass, not only after a wait that a signal cut short.
    if (ppoll_leaving_errno(listeners, count, &waiting_mask) > 0) {
        for (unsigned k = 0; k < count; ++k) {
            unsigned i = (first + k) % count;
            if (listeners[i].revents != 0)
                return static_cast<int>(i);
        }
    }
    return -1;
}

void wait_for_handler_end() { ppoll_leaving_errno(nullptr, 0, &waiting_mask); }

int wait_within(struct pollfd *fds, unsigned count, int timeout_ms)
{
    struct timespec limit = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    int saved = errno;
    int ready = ppoll(fds, count, &limit, &waiting_mask);
    errno = saved;
    return ready;
}

bool take_handler_end_signal()
{
    if (!masks_set)
        return true;  // nothing says when a handler ends: look every time
    bool ended = false;
    // Written only when set: most passes find nothing noted.
    if (notes->handler_ended != 0) {
        notes->handler_ended = 0;
        ended = true;
    }
    // One SIGCHLD stands for any number of ends since the last one taken.
    if (take_pending_signal_leaving_errno(&child_only) == SIGCHLD)
        ended = true;
    return ended;
}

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

int wait_until_writable(int fd, int timeout_ms)
{
    struct pollfd p = {fd, POLLOUT, 0};
    struct timespec limit = {timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    int ready = ppoll(&p, 1, timeout_ms < 0 ? nullptr : &limit, masks_set ? &writing_mask : nullptr);
    if (ready > 0)
        return 1;
    return ready == 0 ? 0 : -1;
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

void note_listener_process() { listener_pid = getpid(); }

namespace {

pid_t forward_to = 0;

void forward_stop(int signal_number)
{
    int saved = errno;
    kill(forward_to, signal_number);
    errno = saved;
}

}  // namespace

void forward_stop_signals_to(pid_t listener)
{
    forward_to = listener;
    for (int s : stop_signals)
        if (!ignored_at_start(s))
            set_action(s, forward_stop);
    // As in a write of the listener's: the stops let in, SIGCHLD held back
    // but in the wait, which it then ends.
    sigprocmask(SIG_SETMASK, &writing_mask, nullptr);
}

bool wait_for_child_end_or(struct pollfd *fd)
{
    return ppoll_leaving_errno(fd, fd != nullptr ? 1 : 0, &waiting_mask) > 0;
}

void serve_as_handler()
{
    listener_pid = 0;
    restore_default_signals();
}

void restore_default_signals()
{
    // The actions come back by themselves, at the first signal of each kind
    // (act_as_started_in_a_handler). pthread_sigmask is what sigprocmask
    // calls; called directly, the handler does not fault in the page of
    // code that sigprocmask is on (the program is single-threaded, so the
    // two are the same).
    pthread_sigmask(SIG_SETMASK, &started_mask, nullptr);
}
