// How handler processes are started: what a handler is given must reach it
// whole whatever the listener does next, and where the handler starts on a
// stack of its own, it must find neither the listener's stack nor the one
// the process started on. Each case runs the listener in a process of its
// own, since run_listener never returns.
#include "page_economy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Exit statuses of the handler, each for one thing it found wrong.
constexpr int handler_ok = 0;
constexpr int wrong_argument = 10;
constexpr int nothing_carried = 11;
constexpr int carried_changed = 12;
constexpr int sees_listener_stack = 13;
constexpr int has_first_stack = 14;
constexpr int maps_unreadable = 15;
constexpr int no_handler = 20;

constexpr long the_argument = 0x1234567L;
constexpr std::size_t carried_size = max_carried_bytes;

#if defined(__x86_64__) && defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
constexpr bool own_stacks_expected = true;
#else
constexpr bool own_stacks_expected = false;
#endif

void fill(unsigned char *bytes, unsigned char seed)
{
    for (std::size_t i = 0; i < carried_size; ++i)
        bytes[i] = static_cast<unsigned char>(seed + i * 7);
}

// True when this process maps the stack that it started on.
bool maps_first_stack(bool *readable)
{
    char text[16384];
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    *readable = fd >= 0;
    if (fd < 0)
        return false;
    std::size_t length = 0;
    for (ssize_t n; length < sizeof text - 1 && (n = read(fd, text + length, sizeof text - 1 - length)) > 0;)
        length += static_cast<std::size_t>(n);
    close(fd);
    text[length] = '\0';
    return std::strstr(text, "[stack]") != nullptr;
}

// The listener's stack: a word the listener wrote there, that a handler on
// a stack of its own must not see.
volatile long *listener_word = nullptr;

void check_in_handler(long arg, const void *carried)
{
    if (arg != the_argument)
        _exit(wrong_argument);
    if (carried == nullptr)
        _exit(nothing_carried);
    unsigned char expected[carried_size];
    fill(expected, 3);
    if (std::memcmp(carried, expected, carried_size) != 0)
        _exit(carried_changed);
    if (own_stacks_expected) {
        if (*listener_word != 0)
            _exit(sees_listener_stack);
        bool readable = false;
        if (maps_first_stack(&readable))
            _exit(has_first_stack);
        if (!readable)
            _exit(maps_unreadable);
    }
    _exit(handler_ok);
}

// The listener: starts one handler with bytes to carry, changes them at
// once, and ends with the handler's status.
[[noreturn]] void listener(const void *)
{
    volatile long word = 0x5a5a5a5aL;
    listener_word = &word;
    unsigned char bytes[carried_size];
    fill(bytes, 3);
    pid_t pid = start_handler_process(check_in_handler, the_argument, bytes, sizeof bytes);
    fill(bytes, 99);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        _exit(no_handler);
    _exit(WEXITSTATUS(status));
}

TEST(HandlerStart, HandlerGetsItsArgumentAndBytesAndNoStackOfTheListener)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        run_listener(listener, nullptr);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), handler_ok)
        << "10: argument, 11: nothing carried, 12: carried bytes changed, 13: sees the listener's stack, "
           "14: maps the first stack, 15: no /proc, 20: no handler";
}

TEST(HandlerStart, MoreBytesThanAHandlerCarriesStartNothing)
{
    static unsigned char bytes[max_carried_bytes + 1];
    errno = 0;
    EXPECT_EQ(start_handler_process(check_in_handler, the_argument, bytes, sizeof bytes), -1);
    EXPECT_EQ(errno, E2BIG);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "a process was started";
}

}  // namespace
