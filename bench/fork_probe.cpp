// fork_probe: the fork limit of a fork-per-connection server on this machine.
//
// Usage: fork_probe COUNT
//
// Forks COUNT children that end at once with _exit, collected the way the
// greeting server collects its handlers (SA_NOCLDWAIT), and prints
//   forks=N seconds=S rate=R
// No such server can start handlers faster than its listener can fork.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    long count = argc == 2 ? std::atol(argv[1]) : 0;
    if (count < 1) {
        std::fprintf(stderr, "Usage: %s COUNT\n", argv[0]);
        return 2;
    }
    struct sigaction reap;
    std::memset(&reap, 0, sizeof reap);
    reap.sa_handler = SIG_DFL;
    reap.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &reap, nullptr);

    auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(0);
        if (pid < 0) {
            std::perror("fork");
            return 1;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("forks=%ld seconds=%.3f rate=%.1f\n", count, seconds, static_cast<double>(count) / seconds);
    return 0;
}
