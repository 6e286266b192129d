#include "page_economy.h"

#include <alloca.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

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

namespace {

#if defined(__SANITIZE_ADDRESS__)
#define GREETING_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GREETING_UNDER_ASAN 1
#endif
#endif

// The stacks of their own: only where the switch of stacks and the start
// of a process on a given stack are written out here, and where no
// sanitizer keeps its own account of the stack.
#if defined(__x86_64__) && defined(__linux__) && !defined(GREETING_UNDER_ASAN)
#define GREETING_OWN_STACKS 1
#endif

// How a handler process is started: as fork does (SIGCHLD at its end to
// its parent), and as a sibling of the listener once there is a reaper.
long handler_clone_flags = SIGCHLD;

[[noreturn]] void run_at_page_start(void (*loop)(const void *), const void *arg)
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

#ifdef GREETING_OWN_STACKS

// Well beyond the deepest path of each, a report with its formatting
// included; pages that are never touched cost nothing.
constexpr std::size_t listener_stack_bytes = std::size_t{1024} * 1024;
constexpr std::size_t handler_stack_bytes = std::size_t{256} * 1024;

// The top of the stack that every handler starts on; set once, before the
// first handler, by run_listener.
char *handler_stack_top = nullptr;

// Makes the two stacks, each above a page that nobody may touch, so that
// running off the end of one faults instead of writing over something:
// the handlers' and, above it, the listener's, which handlers find
// zero-filled. Returns the top of the listener's, or nullptr.
char *make_stacks()
{
    long page_size = sysconf(_SC_PAGESIZE);
    std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    std::size_t total = page + handler_stack_bytes + page + listener_stack_bytes;
    void *memory = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
        return nullptr;
    char *handler_low = static_cast<char *>(memory) + page;
    char *listener_low = handler_low + handler_stack_bytes + page;
    if (mprotect(handler_low, handler_stack_bytes, PROT_READ | PROT_WRITE) != 0 ||
        mprotect(listener_low, listener_stack_bytes, PROT_READ | PROT_WRITE) != 0 ||
        madvise(listener_low, listener_stack_bytes, MADV_WIPEONFORK) != 0) {
        munmap(memory, total);
        return nullptr;
    }
    handler_stack_top = handler_low + handler_stack_bytes;
    return listener_low + listener_stack_bytes;
}

// Keeps the stack that the process started on from the processes it
// starts from now on. Nothing changes where /proc cannot be read: they
// then get a copy of it, as with fork.
void keep_first_stack_from_handlers()
{
    char text[16384];
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::size_t length = 0;
    for (ssize_t n; length < sizeof text - 1 && (n = read(fd, text + length, sizeof text - 1 - length)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        length += static_cast<std::size_t>(n);
    }
    close(fd);
    text[length] = '\0';
    const char *mark = strstr(text, " [stack]\n");
    if (mark == nullptr)
        return;
    const char *line = mark;
    while (line > text && line[-1] != '\n')
        --line;
    char *end = nullptr;
    unsigned long low = strtoul(line, &end, 16);
    if (*end != '-')
        return;
    unsigned long high = strtoul(end + 1, nullptr, 16);
    // The addresses come as text: there is no pointer to start from.
    if (high > low)
        madvise(reinterpret_cast<void *>(low), high - low, MADV_DONTFORK);  // NOLINT(performance-no-int-to-ptr)
}

// Calls loop(arg) with the stack pointer at top, for good.
[[noreturn]] void run_on_stack(void (*loop)(const void *), const void *arg, const char *top)
{
    asm volatile("mov %[top], %%rsp\n\t"
                 "xor %%ebp, %%ebp\n\t"
                 "call *%[loop]\n\t"
                 "ud2"
                 :
                 : [top] "r"(top), [loop] "r"(loop), "D"(arg)
                 : "memory");
    __builtin_unreachable();
}

// clone as fork does it (a new process, SIGCHLD at its end; a sibling with
// the reaper's flag), with the new
// process's stack pointer at top, where it calls entry(arg, carried) at
// once: it runs nothing on the stack it was cloned from. Returns the pid,
// or minus an error number.
long clone_onto_stack(handler_entry entry, long arg, const void *carried, const char *top)
{
    long flags = handler_clone_flags;
    long result;
    register long child_tid __asm__("r10") = 0;
    register long tls __asm__("r8") = 0;
    register handler_entry entry_register __asm__("r12") = entry;
    register long arg_register __asm__("r13") = arg;
    register const void *carried_register __asm__("r14") = carried;
    __asm__ volatile("syscall\n\t"
                     "test %%rax, %%rax\n\t"
                     "jnz 1f\n\t"
                     "xor %%ebp, %%ebp\n\t"
                     "mov %%r13, %%rdi\n\t"
                     "mov %%r14, %%rsi\n\t"
                     "call *%%r12\n\t"
                     "ud2\n"
                     "1:"
                     : "=a"(result)
                     : "0"(static_cast<long>(SYS_clone)), "D"(flags), "S"(top), "d"(0L),
                       "r"(child_tid), "r"(tls), "r"(entry_register), "r"(arg_register), "r"(carried_register)
                     : "rcx", "r11", "memory");
    return result;
}

#endif

}  // namespace

void run_listener(void (*loop)(const void *), const void *arg)
{
#ifdef GREETING_OWN_STACKS
    if (char *top = make_stacks()) {
        keep_first_stack_from_handlers();
        run_on_stack(loop, arg, top);
    }
#endif
    run_at_page_start(loop, arg);
}

pid_t start_handler_process(handler_entry entry, long arg, const void *carried, std::size_t size)
{
    if (size > max_carried_bytes) {
        errno = E2BIG;
        return -1;
    }
#ifdef GREETING_OWN_STACKS
    if (handler_stack_top != nullptr) {
        char *top = handler_stack_top;
        const void *copy = nullptr;
        if (carried != nullptr && size != 0) {
            top -= (size + 15) & ~static_cast<std::size_t>(15);
            memcpy(top, carried, size);
            copy = top;
        }
        long result = clone_onto_stack(entry, arg, copy, top);
        if (result < 0) {
            errno = static_cast<int>(-result);
            return -1;
        }
        return static_cast<pid_t>(result);
    }
#endif
    // A sibling needs the system call itself; a child, fork without its
    // clean-up. Either way the new process goes on on a copy of this stack.
    pid_t pid = handler_clone_flags == SIGCHLD ? _Fork()
                                               : static_cast<pid_t>(syscall(SYS_clone, handler_clone_flags, 0, 0, 0, 0));
    if (pid == 0)
        entry(arg, carried);
    return pid;
}

void start_handlers_beside_listener() { handler_clone_flags = CLONE_PARENT | SIGCHLD; }
