// The listener's lines on stdout and stderr: each written in one write,
// never waiting with a stop held back, and never glued onto a fragment that
// an earlier, cut-short write left.
#ifndef GREETING_LINES_H
#define GREETING_LINES_H

#include <cstddef>

// One output stream of lines. torn is set while the last line written to it
// was cut short (a full disk, a file-size limit), so that the next one
// starts on a line of its own.
struct line_stream {
    int fd;
    bool torn;
};

// Writes the line (ending in a line feed) in one write where the stream
// takes it, after a line feed of its own if the line before was torn.
// Retries short writes; gives up when the stream fails, or when a stop
// interrupts a write that had to wait. Returns true if the whole line was
// written.
bool write_line(line_stream *stream, const char *line, std::size_t length);

// Writes "<program>: <text>\n" on stderr as one line, letting the stop
// signals in while it waits for a slow reader. Used for every report of
// the running listener; each is a warning (journal.h): serving goes on.
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The listener's perror: "<call>: <the system's text for errno>" on stderr,
// written as report() writes. A shortage of descriptors, memory or
// processes (EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN) is a warning, any
// other failure an error.
void report_error(const char *call);

// The name that reports start with; "server" until it is set. Called once
// at start, before any other output: it also notes whether stdout and
// stderr are the journal (note_journal_streams in journal.h).
void set_report_name(const char *name);

#endif
