// Memory that only the listener uses, and the listener's writes after a
// fork: each page it writes while the newest handler still shares it is
// copied, and on some processors a copied page is the largest cost of an
// exchange.
#ifndef GREETING_LISTENER_MEMORY_H
#define GREETING_LISTENER_MEMORY_H

#include <cstddef>

// Pages that handler processes do not share: after a fork they find them
// zero-filled, so the listener's writes into them never copy a page that a
// handler still maps. Returns nullptr when the memory cannot be had.
void *listener_only_pages(std::size_t bytes);

// Stops the kernel from updating this thread's restartable-sequence area,
// which the C library registers at start and which nothing here uses. The
// kernel writes it at every preemption and signal, and it shares a page
// with errno and the thread's control block, which the newest handler
// would otherwise get a copy of made. Harmless where there is none.
void stop_thread_area_updates();

// The size of a stack page: the loop's frames are placed within one.
std::size_t stack_page_size();

#endif
