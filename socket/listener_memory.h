// Memory that only the listener uses.
#ifndef GREETING_LISTENER_MEMORY_H
#define GREETING_LISTENER_MEMORY_H

#include <cstddef>

// Pages that handler processes do not share: after a fork they find them
// zero-filled, so the listener's writes into them never copy a page that a
// handler still maps. Returns nullptr when the memory cannot be had.
void *listener_only_pages(std::size_t bytes);

#endif
