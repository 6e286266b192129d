// Reads and writes that cope with interruptions and short writes, and the
// standard descriptors that every program here starts with.
#ifndef GREETING_IO_H
#define GREETING_IO_H

#include <sys/types.h>

#include <cstddef>

// Writes all len bytes, retrying after short writes and EINTR. Returns 0, or
// -1 with errno set by the write that failed.
int write_all(int fd, const void *buf, std::size_t len);

// One read of at most len bytes, repeated only when interrupted before any
// byte arrived. Returns the byte count, 0 at end of stream, or -1.
ssize_t read_once(int fd, void *buf, std::size_t len);

// Opens /dev/null on any of descriptors 0, 1 and 2 that the program was
// started without. Otherwise the first socket would take such a number, and
// output meant for stdout or stderr would go into the network.
void open_standard_descriptors();

#endif
