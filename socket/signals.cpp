#include "signals.h"

#include "options.h"

#include <poll.h>
#include <signal.h>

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

void set_action(int signal_number, void (*action)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = action;
    sigemptyset(&sa.sa_mask);
    sigaction(signal_number, &sa, nullptr);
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
    set_action(SIGCHLD, note_handler_end);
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
    if (ppoll(p, count, nullptr, &waiting_mask) > 0) {
        for (unsigned k = 0; k < count; ++k) {
            unsigned i = (first + k) % count;
            if (p[i].revents != 0)
                return static_cast<int>(i);
        }
    }
    allow_stop_signals();
    return -1;
}

void wait_for_handler_end() { ppoll(nullptr, 0, nullptr, &waiting_mask); }

void allow_stop_signals() { sigprocmask(SIG_SETMASK, &open_mask, nullptr); }

void restore_default_signals()
{
    set_action(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &started_mask, nullptr);
}
