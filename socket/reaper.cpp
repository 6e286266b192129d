#include "reaper.h"

#include "listen_socket.h"
#include "page_economy.h"
#include "signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {

// The most ends written at once: well under PIPE_BUF, so that each write
// goes into the pipe whole or waits, and is never cut.
constexpr unsigned ends_per_write = 256;

// Ends the first process as the listener ended: with its exit status, or
// by its signal (without a core of its own: the listener's is the one
// that tells something).
[[noreturn]] void end_as(int status)
{
    if (WIFEXITED(status))
        _exit(WEXITSTATUS(status));
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    end_by_signal(WTERMSIG(status));
}

// Writes the ends, whole, and tells the listener that they are there.
// Once the listener is gone the write fails (SIGPIPE is not fatal here)
// and nobody needs them.
void pass_on(pid_t listener, int ends, const std::uint32_t *pids, unsigned count)
{
    std::size_t bytes = count * sizeof *pids;
    while (write(ends, pids, bytes) == -1 && errno == EINTR) {
    }
    kill(listener, SIGCHLD);
}

// Collects every child as it ends, the listener's handlers and any that the
// server inherited, and passes their pids on in batches: one wait that
// sleeps, then those that have ended meanwhile without waiting. Ends when
// the listener does.
[[noreturn]] void reap_for(pid_t listener, int ends)
{
    std::uint32_t pids[ends_per_write];
    for (;;) {
        int status = 0;
        // A stop signal cuts the wait short once it is passed on.
        pid_t pid = waitpid(-1, &status, 0);
        if (pid == -1 && errno == EINTR)
            continue;
        unsigned count = 0;
        while (pid > 0) {
            if (pid == listener)
                end_as(status);
            pids[count++] = static_cast<std::uint32_t>(pid);
            if (count == ends_per_write)
                break;
            pid = waitpid(-1, &status, WNOHANG);
        }
        if (count != 0)
            pass_on(listener, ends, pids, count);
        else if (pid == -1 && errno == ECHILD)
            _exit(-1);  // not reached: the listener is a child until it ends
    }
}

}  // namespace

int split_off_listener()
{
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0)
        return -1;
    pid_t first = getpid();
    pid_t listener = fork();
    if (listener == -1) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return -1;
    }
    if (listener == 0) {
        note_listener_process();
        // Without the first process nobody would collect the handlers, and
        // their places would never come free: the listener goes with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != first)
            raise(SIGKILL);
        close(pipe_ends[1]);
        // The listener reads what has come and goes on: it never waits here.
        fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
        start_handlers_beside_listener();
        return pipe_ends[0];
    }

    // The first process keeps only the standard descriptors and its end of
    // the pipe: a listening socket that it held would go on taking
    // connections into its queue after the listener had closed its copy.
    int ends = pipe_ends[1];
    close(pipe_ends[0]);
    if (ends > first_passed_fd)
        close_range(first_passed_fd, static_cast<unsigned>(ends) - 1, 0);
    close_range(static_cast<unsigned>(ends) + 1, ~0U, 0);
    forward_stop_signals_to(listener);
    reap_for(listener, ends);
}
