/*
 * Marks lines with a priority when their stream is the journal, and writes each error to stderr as
 * one finished line. note_journal_streams compares the device and inode from the environment with
 * what fstat reports and keeps the two answers in flags. Both flags start false, so lines printed
 * before it has run go out unmarked.
 */
#include "journal.h"

#include "net_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace {

// Set once by note_journal_streams, before any fork; only read after it.
bool stdout_is_journal = false;
bool stderr_is_journal = false;

const char *const marks[] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>"};

// True when fd is the file that JOURNAL_STREAM names.
bool is_stream(int fd, unsigned long long device, unsigned long long inode)
{
    struct stat st;
    return fstat(fd, &st) == 0 && static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
}

}  // namespace

void note_journal_streams()
{
    const char *value = getenv("JOURNAL_STREAM");
    unsigned long long device = 0, inode = 0;
    char end = 0;
    // The trailing %c must find nothing: "8:1234" converts two fields and is taken, "8:1234x"
    // converts three and is refused.
    if (value == nullptr || sscanf(value, "%llu:%llu%c", &device, &inode, &end) != 2)
        return;
    stdout_is_journal = is_stream(STDOUT_FILENO, device, inode);
    stderr_is_journal = is_stream(STDERR_FILENO, device, inode);
}

const char *journal_mark(int fd, int priority)
{
    bool journal = fd == STDOUT_FILENO ? stdout_is_journal : fd == STDERR_FILENO && stderr_is_journal;
    // LOG_INFO is 6, so the priorities that pass, 0 to 5, are exactly the indexes of marks.
    if (!journal || priority < 0 || priority >= LOG_INFO)
        return "";
    return marks[priority];
}

void print_error(const char *format, ...)  // NOLINT(cert-dcl50-cpp)
{
    char text[1024];
    int mark = snprintf(text, sizeof text, "%s", journal_mark(STDERR_FILENO, LOG_ERR));
    va_list args;
    va_start(args, format);
    int body = vsnprintf(text + mark, sizeof text - static_cast<std::size_t>(mark), format, args);
    va_end(args);
    if (body < 0)
        return;
    // A message too long for the buffer is cut; it still ends its line.
    std::size_t length = static_cast<std::size_t>(mark) + static_cast<std::size_t>(body);
    // vsnprintf returns the uncut length: 1100 becomes 1023 here, and the line feed replaces the
    // last character kept.
    if (length >= sizeof text) {
        length = sizeof text - 1;
        text[length - 1] = '\n';
    }
    int saved = errno;
    write_all(STDERR_FILENO, text, length);
    errno = saved;
}
