#include "lines.h"

#include "clock.h"
#include "page_economy.h"
#include "signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace {

enum class stream_kind {
    never_waits,
    pipe,
    socket,
    other
};

// One output stream of lines. torn is set while the last line written to it
// was cut short (a full disk, a file-size limit, a socket that took only a
// part), so that the next one starts on a line of its own.
struct line_stream {
    int fd;
    stream_kind kind;
    bool torn;
};

// Set once by note_output_streams, before any fork. torn changes only when
// a write is cut short: a page that the listener writes after a fork is
// copied while the newest handler still shares it.
line_stream out = {STDOUT_FILENO, stream_kind::other, false};
line_stream err = {STDERR_FILENO, stream_kind::other, false};

// The graceful stop's budget for waiting on stdout; -1 while serving.
int progress_budget_ms = -1;
unsigned progress_dropped = 0;

// The progress lines kept for the pass's one write. Written after every
// fork, so they live in listener-only pages (page_economy.h); without those
// pages each line is written at once.
struct kept_lines {
    std::size_t length;
    unsigned count;
    char bytes[progress_lines_per_write * progress_line_size];
};
kept_lines *kept = nullptr;

stream_kind kind_of(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return stream_kind::other;
    if (S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3)))
        return stream_kind::never_waits;
    if (S_ISFIFO(st.st_mode))
        return stream_kind::pipe;
    if (S_ISSOCK(st.st_mode))
        return stream_kind::socket;
    return stream_kind::other;
}

// One try to write the bytes without waiting for the reader: the count
// written, or -1. A pipe takes a line of up to PIPE_BUF bytes whole or not
// at all; a socket takes a short line whole; a file never waits.
ssize_t write_now(const line_stream &stream, const char *bytes, std::size_t length)
{
    switch (stream.kind) {
    case stream_kind::never_waits:
        return write(stream.fd, bytes, length);
    case stream_kind::socket:
        return send(stream.fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
    case stream_kind::pipe: {
        struct iovec v = {const_cast<char *>(bytes), length};
        ssize_t n = pwritev2(stream.fd, &v, 1, -1, RWF_NOWAIT);
        if (n >= 0 || errno != EOPNOTSUPP)
            return n;
        break;  // a kernel whose pipes cannot say "would wait": ask first
    }
    case stream_kind::other:
        break;
    }
    struct pollfd p = {stream.fd, POLLOUT, 0};
    if (poll(&p, 1, 0) != 1 || (p.revents & POLLOUT) == 0) {
        errno = EAGAIN;
        return -1;
    }
    return write(stream.fd, bytes, length);
}

// Writes the rest of a line that a stream took only in part, waiting at
// most a short while, since the line's start is out already. What is still
// left then is lost, and the stream is marked torn.
void finish_line(line_stream *stream, const char *rest, std::size_t length)
{
    long long give_up = monotonic_ms() + 100;
    while (length > 0) {
        long long left = give_up - monotonic_ms();
        if (left <= 0 || wait_until_writable(stream->fd, static_cast<int>(left)) != 1)
            break;
        ssize_t n = write_now(*stream, rest, length);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        if (n > 0) {
            rest += n;
            length -= static_cast<std::size_t>(n);
        }
    }
    if (length > 0)
        stream->torn = true;
}

// Starts a new line first when the last one was torn; false when even that
// cannot be written now.
bool mend_torn(line_stream *stream)
{
    if (!stream->torn)
        return true;
    if (write_now(*stream, "\n", 1) != 1)
        return false;
    stream->torn = false;
    return true;
}

// One try to write the whole line now; true when it went out whole.
bool try_line_now(line_stream *stream, const char *line, std::size_t length)
{
    if (!mend_torn(stream))
        return false;
    ssize_t n = write_now(*stream, line, length);
    if (n <= 0)
        return false;
    if (static_cast<std::size_t>(n) < length)
        finish_line(stream, line + n, length - static_cast<std::size_t>(n));
    return true;
}

// Writes the line (or lines), waiting as long as the stream does, with the
// stop signals let in: a stop cuts the wait off. Returns how many bytes
// went out, all of them but when a stop or a failure cut it short.
std::size_t write_line_waiting(line_stream *stream, const char *line, std::size_t length)
{
    bool waits = stream->kind != stream_kind::never_waits;
    if (waits)
        let_stop_signals_in();
    std::size_t done = 0;
    if (!stream->torn || write(stream->fd, "\n", 1) == 1) {
        stream->torn = false;
        while (done < length) {
            ssize_t n = write(stream->fd, line + done, length - done);
            if (n < 0 && errno == EINTR && stop_requested() == 0)
                continue;
            if (n <= 0)
                break;
            done += static_cast<std::size_t>(n);
            // A write that a stop cut short ends here: the next one could
            // wait for ever.
            if (done < length && stop_requested() != 0)
                break;
        }
        if (done > 0 && done < length)
            stream->torn = true;
    }
    if (waits)
        hold_stop_signals();
    return done;
}

// During a graceful stop: waits for stdout only while the budget lasts.
bool write_line_within_budget(line_stream *stream, const char *line, std::size_t length)
{
    for (;;) {
        if (try_line_now(stream, line, length))
            return true;
        if (errno != EAGAIN && errno != EINTR)
            return false;
        if (progress_budget_ms <= 0 || stop_requested() != SIGQUIT)
            return false;
        long long start = monotonic_ms();
        int ready = wait_until_writable(stream->fd, progress_budget_ms);
        long long spent = monotonic_ms() - start;
        progress_budget_ms = spent >= progress_budget_ms ? 0 : progress_budget_ms - static_cast<int>(spent);
        if (ready < 0 && stop_requested() != SIGQUIT)
            return false;
    }
}

// Writes count progress lines held in bytes, and counts those that did not
// go out whole as dropped.
void write_progress_bytes(const char *bytes, std::size_t length, unsigned count)
{
    if (progress_budget_ms >= 0) {
        if (!write_line_within_budget(&out, bytes, length))
            progress_dropped += count;
        return;
    }
    // A stop noted already would no longer cut a wait short: no waiting.
    if (stop_requested() != 0) {
        if (!try_line_now(&out, bytes, length))
            progress_dropped += count;
        return;
    }
    std::size_t done = write_line_waiting(&out, bytes, length);
    if (done == length)
        return;
    unsigned whole = 0;
    for (std::size_t i = 0; i < done; ++i)
        whole += bytes[i] == '\n' ? 1 : 0;
    progress_dropped += count - whole;
}

}  // namespace

void note_output_streams()
{
    out.kind = kind_of(STDOUT_FILENO);
    err.kind = kind_of(STDERR_FILENO);
    if (void *memory = listener_only_pages(sizeof(kept_lines)))
        kept = new (memory) kept_lines{};
}

bool write_report_line(const char *line, std::size_t length) { return try_line_now(&err, line, length); }

std::size_t format_progress_line(pid_t pid, char *line)
{
    // By hand: snprintf's frame is deep, and everything that runs between a
    // fork and the next wait stays in one stack page (page_economy.h).
    static const char tail[] = " child started\n";
    char digits[10];
    std::size_t count = 0;
    auto value = static_cast<unsigned>(pid);
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && count < sizeof digits);
    std::size_t len = 0;
    while (count > 0)
        line[len++] = digits[--count];
    memcpy(line + len, tail, sizeof tail - 1);
    return len + sizeof tail - 1;
}

void write_progress_line(pid_t pid)
{
    // On the stack, not in stdout's buffer: stdout's buffer, its lock and
    // its bookkeeping would be three more pages written after each fork.
    char line[progress_line_size];
    write_progress_bytes(line, format_progress_line(pid, line), 1);
}

void queue_progress_line(pid_t pid)
{
    if (kept == nullptr) {
        write_progress_line(pid);
        return;
    }
    if (kept->count == progress_lines_per_write)
        write_progress_lines();
    kept->length += format_progress_line(pid, kept->bytes + kept->length);
    ++kept->count;
}

void write_progress_lines()
{
    // Written only when there is something: the pass wrote the count anyway.
    if (kept == nullptr || kept->count == 0)
        return;
    write_progress_bytes(kept->bytes, kept->length, kept->count);
    kept->length = 0;
    kept->count = 0;
}

void limit_progress_waits(int budget_ms) { progress_budget_ms = budget_ms; }

unsigned progress_lines_dropped() { return progress_dropped; }
