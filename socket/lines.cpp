#include "lines.h"

#include "journal.h"
#include "signals.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char *report_name = "server";
line_stream error_stream = {STDERR_FILENO, false};

// Writes what the stream takes of the bytes, retrying short writes, and
// returns how many were written. An interruption ends it only when a stop
// was asked for: the listener then has better things to do than wait.
std::size_t write_some(int fd, const char *bytes, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, bytes + done, length - done);
        if (n < 0 && errno == EINTR && stop_requested() == 0)
            continue;
        if (n <= 0)
            break;
        done += static_cast<std::size_t>(n);
        // A write that a stop cut short ends here: the next one could wait
        // for ever.
        if (done < length && stop_requested() != 0)
            break;
    }
    return done;
}

// Running short of descriptors, memory or processes: a warning, since the
// listener waits and tries again. Any other failure is an error.
bool is_shortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EAGAIN;
}

void write_report(const char *text, std::size_t length)
{
    int saved = errno;
    let_stop_signals_in();
    write_line(&error_stream, text, length);
    hold_stop_signals();
    errno = saved;
}

}  // namespace

bool write_line(line_stream *stream, const char *line, std::size_t length)
{
    if (stream->torn) {
        if (write_some(stream->fd, "\n", 1) != 1)
            return false;
        stream->torn = false;
    }
    std::size_t done = write_some(stream->fd, line, length);
    // Changed only when it must: a page that the listener writes after a
    // fork is copied while the new handler still shares it.
    if (done > 0 && done < length)
        stream->torn = true;
    return done == length;
}

// printf-style, as the reports always were; the format attribute in the
// header has the compiler check every call.
void report(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    const char *mark = journal_mark(STDERR_FILENO, LOG_WARNING);
    char text[512];
    int prefix = snprintf(text, sizeof text, "%s%s: ", mark, report_name);
    if (prefix < 0 || static_cast<std::size_t>(prefix) >= sizeof text - 2)
        prefix = 0;
    va_list args;
    va_start(args, format);
    int body = vsnprintf(text + prefix, sizeof text - static_cast<std::size_t>(prefix) - 1, format, args);
    va_end(args);
    std::size_t length = static_cast<std::size_t>(prefix) + (body > 0 ? static_cast<std::size_t>(body) : 0);
    if (length > sizeof text - 2)
        length = sizeof text - 2;
    text[length++] = '\n';
    write_report(text, length);
}

void report_error(const char *call)
{
    char text[512];
    int priority = is_shortage(errno) ? LOG_WARNING : LOG_ERR;
    int length = snprintf(text, sizeof text, "%s%s: %s\n", journal_mark(STDERR_FILENO, priority), call, strerror(errno));
    if (length < 0)
        return;
    if (static_cast<std::size_t>(length) >= sizeof text) {
        length = sizeof text - 1;
        text[length - 1] = '\n';
    }
    write_report(text, static_cast<std::size_t>(length));
}

void set_report_name(const char *name)
{
    report_name = name;
    note_journal_streams();
}
