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

// The progress lines of one pass of the listener's loop, written together:
// queue_progress_line keeps the line of a handler just started, and
// write_progress_lines writes every line kept, in the order they were
// kept, in one write (each line whole), as write_progress_line writes one.
// The caller writes them at the end of each pass, so that no line waits
// for a later one. More than progress_lines_per_write lines in a pass are
// written in as many writes. Lines that a stop cuts off are dropped and
// counted.
void queue_progress_line(pid_t pid);
void write_progress_lines();

// The most progress lines kept for one write: so many of the longest fit
// the size that a pipe takes whole or not at all (PIPE_BUF, 4,096 bytes).
constexpr unsigned progress_lines_per_write = 64;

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
