#include "listener_memory.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<sys/rseq.h>)
#include <sys/rseq.h>
#endif

void *listener_only_pages(std::size_t bytes)
{
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        return nullptr;
    madvise(p, bytes, MADV_WIPEONFORK);
    return p;
}

void stop_thread_area_updates()
{
#if defined(RSEQ_SIG) && defined(SYS_rseq)
    // With the sanitizers or an older C library there may be nothing
    // registered; the call then fails and changes nothing.
    if (__rseq_size == 0)
        return;
    // The kernel wants the length the area was registered with. The C
    // library registers the original 32-byte layout but may report only
    // the fields it uses (20 bytes), so both are tried.
    auto *area = static_cast<char *>(__builtin_thread_pointer()) + __rseq_offset;
    if (syscall(SYS_rseq, area, 32U, RSEQ_FLAG_UNREGISTER, RSEQ_SIG) != 0)
        syscall(SYS_rseq, area, __rseq_size, RSEQ_FLAG_UNREGISTER, RSEQ_SIG);
#endif
}

std::size_t stack_page_size()
{
    long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}
