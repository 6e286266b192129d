// Priorities for the journal. Under systemd, standard output and error are
// often a stream into the journal, which reads a "<N>" at the start of a
// line as the line's priority (syslog's numbers). The server marks its
// errors and warnings so, and only when the stream is the journal: a
// terminal, a file or a pipe gets the same lines as ever. Lines at info
// carry no mark, since the journal takes an unmarked line at info.
#ifndef GREETING_JOURNAL_H
#define GREETING_JOURNAL_H

#include <syslog.h>

// Decides, once at start, whether standard output and standard error are
// the journal: systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the stream
// it connected them to, and a descriptor is the journal when fstat finds
// that same file. A descriptor copied from a journal stream in another way
// is not taken for it.
void note_journal_streams();

// "<3>" for LOG_ERR, "<4>" for LOG_WARNING and so on, when fd (1 or 2) is
// the journal; "" otherwise, and always for LOG_INFO and below.
const char *journal_mark(int fd, int priority);

#endif
