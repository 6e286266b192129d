#include "signals.h"

#include "options.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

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

// Installs the action without SA_RESTART, so that a caught signal ends a
// write or wait that would block, instead of resuming it.
void set_action(int signal_number, void (*action)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = action;
    sigemptyset(&sa.sa_mask);
    sigaction(signal_number, &sa, nullptr);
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
    set_action(SIGCHLD, note_handler_end);
    for (int s : stop_signals)
        if (!ignored_at_start(s))
            set_action(s, note_stop);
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
    if (ppoll(p, count, nullptr, &waiting_mask) > 0) {
        for (unsigned k = 0; k < count; ++k) {
            unsigned i = (first + k) % count;
            if (p[i].revents != 0)
                return static_cast<int>(i);
        }
    }
    return -1;
}

void wait_for_handler_end() { ppoll(nullptr, 0, nullptr, &waiting_mask); }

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
