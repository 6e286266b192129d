#include "signals.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

namespace {

// Only there so that SIGCHLD interrupts the waits; the work is done outside.
void note_handler_end(int) {}

// The mask inside the waits: the one the server was started with, less
// SIGCHLD.
sigset_t waiting_mask;

void set_action(int signal_number, void (*action)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = action;
    sigemptyset(&sa.sa_mask);
    sigaction(signal_number, &sa, nullptr);
}

}  // namespace

void ignore_output_signals()
{
    set_action(SIGPIPE, SIG_IGN);
    set_action(SIGXFSZ, SIG_IGN);
}

void watch_handler_ends()
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &waiting_mask);
    sigdelset(&waiting_mask, SIGCHLD);
    set_action(SIGCHLD, note_handler_end);
}

bool wait_for_connection_or_handler_end(int listener)
{
    // ppoll lets SIGCHLD in only while it waits, so an end that comes just
    // before the wait still ends it at once. While connections keep coming
    // it returns them first and leaves the signal pending, so the caller
    // collects ended handlers after every wait, not only after a signal.
    struct pollfd p = {listener, POLLIN, 0};
    return ppoll(&p, 1, nullptr, &waiting_mask) > 0;
}

void wait_for_handler_end()
{
    ppoll(nullptr, 0, nullptr, &waiting_mask);
}

void restore_default_signals()
{
    // SIGCHLD stays blocked: a handler has no children, so that changes
    // nothing, and leaving it saves a call on every connection.
    set_action(SIGPIPE, SIG_DFL);
}
