#include "report.h"

#include "io.h"
#include "journal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *name = "server";
bool (*message_writer)(const char *, std::size_t) = nullptr;
unsigned dropped = 0;

bool write_waiting(const char *line, std::size_t length) { return write_all(STDERR_FILENO, line, length) == 0; }

// Room for the longest message: a text that does not fit is cut, and still
// ends its line.
constexpr std::size_t message_size = 1024;

// Sends one finished line, after the count of those dropped before it.
void send(const char *line, std::size_t length)
{
    int saved = errno;
    bool (*writer)(const char *, std::size_t) = message_writer != nullptr ? message_writer : write_waiting;
    if (dropped != 0) {
        char note[128];
        int n = snprintf(note, sizeof note, "%s%s: %u messages dropped: standard error took none in time\n",
                         journal_mark(STDERR_FILENO, LOG_WARNING), name, dropped);
        if (n > 0 && writer(note, static_cast<std::size_t>(n)))
            dropped = 0;
    }
    if (!writer(line, length))
        ++dropped;
    errno = saved;
}

// "<mark><program>: <text>\n" from a printf-style format.
void send_named(int priority, const char *format, va_list args)
{
    char line[message_size];
    int prefix = snprintf(line, sizeof line, "%s%s: ", journal_mark(STDERR_FILENO, priority), name);
    if (prefix < 0 || static_cast<std::size_t>(prefix) >= sizeof line - 2)
        prefix = 0;
    int body = vsnprintf(line + prefix, sizeof line - static_cast<std::size_t>(prefix) - 1, format, args);
    std::size_t length = static_cast<std::size_t>(prefix) + (body > 0 ? static_cast<std::size_t>(body) : 0);
    if (length > sizeof line - 2)
        length = sizeof line - 2;
    line[length++] = '\n';
    send(line, length);
}

// perror's line, "<mark><call>: <text for error>\n".
void send_call(int priority, const char *call, int error)
{
    char line[message_size];
    int length = snprintf(line, sizeof line, "%s%s: %s\n", journal_mark(STDERR_FILENO, priority), call,
                          strerror(error));
    if (length < 0)
        return;
    if (static_cast<std::size_t>(length) >= sizeof line) {
        length = sizeof line - 1;
        line[length - 1] = '\n';
    }
    send(line, static_cast<std::size_t>(length));
}

// Running short of descriptors, memory or processes: a warning, since the
// listener waits and tries again. Any other failure is an error.
bool is_shortage(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EAGAIN;
}

}  // namespace

void set_program_name(const char *program)
{
    // A copy: the strings of argv are on the stack that the process started
    // on, which the listener keeps from its handlers (page_economy.h).
    const char *copy = strdup(program);
    name = copy != nullptr ? copy : program;
    note_journal_streams();
}

const char *program_name() { return name; }

void set_message_writer(bool (*writer)(const char *, std::size_t)) { message_writer = writer; }

unsigned messages_dropped() { return dropped; }

// printf-style, as the messages always were; the format attribute in the
// header has the compiler check every call.
void complain(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    send_named(LOG_ERR, format, args);
    va_end(args);
}

void fatal(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    send_named(LOG_ERR, format, args);
    va_end(args);
    exit(-1);
}

void report(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    va_list args;
    va_start(args, format);
    send_named(LOG_WARNING, format, args);
    va_end(args);
}

void report_error(const char *call)
{
    int error = errno;
    send_call(is_shortage(error) ? LOG_WARNING : LOG_ERR, call, error);
}

void report_and_exit(const char *call)
{
    int error = errno;
    fflush(stdout);
    send_call(LOG_ERR, call, error);
    exit(-1);
}
