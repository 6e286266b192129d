// The listener's lines on stdout and stderr: each reaches its stream whole
// or not at all. Its reports on stderr never wait; its progress lines on
// stdout wait for a slow reader, but never hold back a stop, and during a
// graceful stop only for a bounded time in all.
#ifndef GREETING_LINES_H
#define GREETING_LINES_H

#include <sys/types.h>

#include <cstddef>

// Looks once, before the first fork, at what stdout and stderr are: a file
// or /dev/null, which never keeps a writer waiting; a pipe; a socket; or
// another device. (A terminal has been replaced by a pipe into the
// terminal relay by then: terminal_relay.h.)
void note_output_streams();

// Writes the line on stderr if the stream takes all of it at once, without
// waiting; returns false when it did not, and the line is dropped. The
// listener's writer for its messages (set_message_writer in report.h).
bool write_report_line(const char *line, std::size_t length);

// Writes "<pid> child started\n" on stdout. The write waits while stdout
// is full, with the stop signals let in: a stop that comes meanwhile cuts
// it off, the line is dropped, and the caller acts on the stop.
void write_progress_line(pid_t pid);

// From a graceful stop on: all the progress lines together wait at most
// budget_ms for stdout, and once that is spent a line that stdout does not
// take at once is dropped.
void limit_progress_waits(int budget_ms);

// How many progress lines were dropped, by a stop or by a stdout that
// failed.
unsigned progress_lines_dropped();

// Room for the longest progress line: a pid has at most 10 digits.
constexpr std::size_t progress_line_size = 10 + sizeof " child started\n" - 1;

// Puts "<pid> child started\n" into line (progress_line_size bytes of room)
// and returns its length.
std::size_t format_progress_line(pid_t pid, char *line);

#endif
