#include "page_economy.h"

#include <alloca.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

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

void run_at_page_start(void (*loop)(const void *), const void *arg)
{
    // Where the stack starts within its page differs at every start; on
    // many starts the loop's path would straddle two pages, and each fork
    // would then copy both.
    long page = sysconf(_SC_PAGESIZE);
    char here = 0;
    std::size_t into_page = reinterpret_cast<std::uintptr_t>(&here) % static_cast<std::size_t>(page > 0 ? page : 4096);
    // cppcheck-suppress allocaCalled ; moving the stack pointer is the point
    void *gap = alloca(into_page);
    asm volatile(""
                 :
                 : "r"(gap)
                 : "memory");  // the gap must stay
    loop(arg);
    __builtin_unreachable();
}
