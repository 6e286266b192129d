#include "terminal_relay.h"

#include "report.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {

constexpr std::size_t relay_buffer_size = 65536;

// How long a write to the terminal may wait before the relay goes back to
// reading its pipes, and how long it waits for a terminal that takes
// nothing once all its writers have ended.
constexpr long write_slice_microseconds = 100000;
constexpr long long last_wait_milliseconds = 5000;

// One side of the relay: a pipe that lines come in on, and the terminal
// they go out to.
struct relay_side {
    int pipe;          // -1 once it has ended, or for a side not relayed
    int terminal;      // the terminal's descriptor
    bool keeps_lines;  // stdout: waits for room; stderr: drops lines
    char held[relay_buffer_size];
    std::size_t length;
    bool mid_line;  // the terminal has taken a part of the first line held
    unsigned dropped;
};

relay_side sides[2];

long long now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void end_write_slice(int) {}

// Set when the relay is continued after a stop. A background job's write to
// a terminal with tostop stops the whole job, the listener with it; the
// relay holds its next write back a moment after it is continued, so that a
// SIGTERM sent with the SIGCONT ("kill %job") reaches the listener before
// the relay's write stops the job again.
volatile sig_atomic_t continued = 0;

void note_continued(int) { continued = 1; }

// Takes what the pipe has. A side that keeps its lines reads only into the
// room it has; the other drops the whole lines that find no room.
void take_input(relay_side *side)
{
    char incoming[relay_buffer_size];
    std::size_t room = sizeof side->held - side->length;
    std::size_t want = side->keeps_lines ? room : sizeof incoming;
    if (want == 0)
        return;
    ssize_t n = read(side->pipe, incoming, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        close(side->pipe);
        side->pipe = -1;
        return;
    }
    auto got = static_cast<std::size_t>(n);
    if (got <= room) {
        memcpy(side->held + side->length, incoming, got);
        side->length += got;
        return;
    }
    // The writers write whole lines, so what comes in is whole lines: keep
    // those that fit, count the rest.
    std::size_t keep = 0;
    for (std::size_t i = 0; i < got; ++i) {
        if (incoming[i] != '\n')
            continue;
        if (i + 1 <= room)
            keep = i + 1;
        else
            ++side->dropped;
    }
    memcpy(side->held + side->length, incoming, keep);
    side->length += keep;
}

// The note about dropped lines goes in front of what is held, once the
// terminal is between lines.
void note_drops(relay_side *side)
{
    if (side->dropped == 0 || side->mid_line)
        return;
    char note[160];
    int n = snprintf(note, sizeof note, "%s: %u lines dropped: the terminal took none in time\n", program_name(),
                     side->dropped);
    if (n <= 0 || side->length + static_cast<std::size_t>(n) > sizeof side->held)
        return;
    memmove(side->held + n, side->held, side->length);
    memcpy(side->held, note, static_cast<std::size_t>(n));
    side->length += static_cast<std::size_t>(n);
    side->dropped = 0;
}

// True when what is held holds a whole line, or a last fragment.
bool has_output(const relay_side &side)
{
    return side.length > 0 && (side.pipe < 0 || memchr(side.held, '\n', side.length) != nullptr);
}

// Writes from the start of what is held, for at most one time slice.
// Returns true when the terminal took something.
bool give_output(relay_side *side)
{
    note_drops(side);
    // Only whole lines, but for a last fragment once its pipe has ended.
    std::size_t end = side->length;
    while (end > 0 && side->held[end - 1] != '\n' && side->pipe >= 0)
        --end;
    if (end == 0)
        return false;
    if (continued != 0) {
        continued = 0;
        struct timespec moment = {0, 200L * 1000 * 1000};
        nanosleep(&moment, nullptr);
    }
    struct itimerval slice = {{0, 0}, {0, write_slice_microseconds}};
    setitimer(ITIMER_REAL, &slice, nullptr);
    ssize_t n = write(side->terminal, side->held, end);
    struct itimerval off = {{0, 0}, {0, 0}};
    setitimer(ITIMER_REAL, &off, nullptr);
    if (n < 0 && errno == EAGAIN) {
        // Someone made the terminal non-blocking: wait for it here instead.
        struct pollfd p = {side->terminal, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(write_slice_microseconds / 1000));
        return false;
    }
    if (n < 0 && errno == EINTR)
        return false;
    // A terminal that is gone (hung up) takes nothing more: what it would
    // have got is dropped.
    auto taken = n < 0 ? end : static_cast<std::size_t>(n);
    if (taken == 0)
        return false;
    side->mid_line = n >= 0 && side->held[taken - 1] != '\n';
    memmove(side->held, side->held + taken, side->length - taken);
    side->length -= taken;
    return taken > 0;
}

// Moves lines from the pipes to the terminals until every writer has ended
// and what is held is written, or the terminal has taken nothing for the
// last wait.
[[noreturn]] void relay()
{
    long long stalled_since = -1;
    for (;;) {
        struct pollfd p[2];
        relay_side *polled[2];
        unsigned count = 0;
        bool holding = false;
        for (relay_side &side : sides) {
            holding = holding || has_output(side);
            bool room = !side.keeps_lines || side.length < sizeof side.held;
            if (side.pipe >= 0 && room) {
                p[count] = {side.pipe, POLLIN, 0};
                polled[count++] = &side;
            }
        }
        bool open = sides[0].pipe >= 0 || sides[1].pipe >= 0;
        if (!open && !holding)
            _exit(0);
        // With lines to write, only a look at the pipes; without, a wait.
        if (count > 0 && poll(p, count, holding ? 0 : -1) > 0) {
            for (unsigned i = 0; i < count; ++i)
                if (p[i].revents != 0)
                    take_input(polled[i]);
        }
        // A line in part on the terminal is finished before anything else
        // goes there.
        relay_side *first = sides[0].mid_line ? &sides[0] : sides[1].mid_line ? &sides[1]
                                                                              : nullptr;
        bool progress = false;
        for (relay_side &side : sides) {
            if (side.length == 0 || (first != nullptr && first != &side))
                continue;
            progress = give_output(&side) || progress;
            if (side.mid_line)
                break;
        }
        if (progress || open) {
            stalled_since = -1;
            continue;
        }
        if (stalled_since < 0)
            stalled_since = now_ms();
        if (now_ms() - stalled_since >= last_wait_milliseconds)
            _exit(0);
    }
}

// In the relay process: the signals that stop the server do not stop it
// (it ends when its writers have), and its own alarm ends a write.
void set_up_relay_signals()
{
    struct sigaction ignore;
    memset(&ignore, 0, sizeof ignore);
    ignore.sa_handler = SIG_IGN;
    for (int s : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE})
        sigaction(s, &ignore, nullptr);
    struct sigaction alarm_action;
    memset(&alarm_action, 0, sizeof alarm_action);
    alarm_action.sa_handler = end_write_slice;
    sigaction(SIGALRM, &alarm_action, nullptr);
    struct sigaction continue_action = alarm_action;
    continue_action.sa_handler = note_continued;
    sigaction(SIGCONT, &continue_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void relay_terminal_output()
{
    bool relay_out = isatty(STDOUT_FILENO) == 1;
    bool relay_err = isatty(STDERR_FILENO) == 1;
    if (!relay_out && !relay_err)
        return;
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    if ((relay_out && pipe2(out_pipe, O_CLOEXEC) != 0) || (relay_err && pipe2(err_pipe, O_CLOEXEC) != 0)) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            if (fd >= 0)
                close(fd);
        return;
    }
    // Twice, so that the relay is not the listener's child: its end is no
    // handler's end, and the listener's children are its handlers only.
    pid_t middle = fork();
    if (middle == 0) {
        if (fork() != 0)
            _exit(0);
        set_up_relay_signals();
        // The relay keeps its pipes at 0 and 3 and the terminals at 1 and
        // 2, and nothing else: no listening socket, no connection.
        if (out_pipe[0] >= 0)
            dup2(out_pipe[0], STDIN_FILENO);
        if (err_pipe[0] >= 0)
            dup2(err_pipe[0], 3);
        close_range(err_pipe[0] >= 0 ? 4 : 3, ~0U, 0);
        sides[0].pipe = relay_out ? STDIN_FILENO : -1;
        sides[0].terminal = STDOUT_FILENO;
        sides[0].keeps_lines = true;
        sides[1].pipe = relay_err ? 3 : -1;
        sides[1].terminal = STDERR_FILENO;
        relay();
    }
    if (middle > 0) {
        while (waitpid(middle, nullptr, 0) == -1 && errno == EINTR) {
        }
        if (relay_out)
            dup2(out_pipe[1], STDOUT_FILENO);
        if (relay_err)
            dup2(err_pipe[1], STDERR_FILENO);
    }
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
        if (fd >= 0)
            close(fd);
}
