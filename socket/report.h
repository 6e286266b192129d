// The programs' messages on stderr, in two shapes: "<program>: <text>", and
// perror's "<call>: <the system's text for errno>". Each is one line, written
// whole, and marked with its priority where stderr is the journal
// (journal.h). The program's name is set once, as err(3) has it.
#ifndef GREETING_REPORT_H
#define GREETING_REPORT_H

#include <cstddef>

// The name that messages start with: argv[0], "server" until it is set.
// Also notes whether stdout and stderr are the journal. Call it first.
void set_program_name(const char *program);
const char *program_name();

// From here on, messages go through writer, which takes one whole line and
// returns false when it dropped it. The drops are counted, and the next
// line that goes through is preceded by one that says how many there were.
// The running listener sets a writer that never waits (lines.h); before
// that, a message waits until stderr takes it, as at any program's start.
void set_message_writer(bool (*writer)(const char *line, std::size_t length));
unsigned messages_dropped();

// "<program>: <text>" as an error, for a refused start: the command line,
// the environment, a socket that cannot be had.
void complain(const char *format, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "<program>: <text>" as a warning: a limit met, a shortage, a repair. The
// running listener's reports; serving goes on.
void report(const char *format, ...) __attribute__((format(printf, 1, 2)));

// perror's line for the failed call. A shortage of descriptors, memory or
// processes (EMFILE, ENFILE, ENOBUFS, ENOMEM, EAGAIN) is a warning, any
// other failure an error. errno is left as it was.
void report_error(const char *call);

// perror's line for the failed call, then the end with status -1. Standard
// output is flushed first, so that nothing printed before is lost.
[[noreturn]] void report_and_exit(const char *call);

#endif
