/*
 * Starts a child program with chosen streams, descriptors, signals, limits and identity, then
 * follows it until it has been reaped. The constructor prepares whatever needs memory or can
 * throw, forks, and lets the child rearrange itself with plain system calls before exec.
 * Afterwards running() is the polling step behind wait_for(), while stop() blocks; both store the
 * wait status, because the kernel hands it out only once. Output sent to files is read back by
 * path, and output sent to pipes is left to the holder of the read end. The remaining functions
 * read files and descriptors, open a pseudo-terminal and tell which system call a process sleeps
 * in.
 */
#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace greeting_test {

// mkstemp fills in the X's in place and creates the file, so the name stays taken after the
// descriptor is closed. The caller opens it again by path and has to unlink it.
std::string temp_path(const char *tag)
{
    std::string templ = std::string("/tmp/greeting-test-") + tag + "-XXXXXX";
    int fd = mkstemp(templ.data());
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "mkstemp");
    close(fd);
    return templ;
}

namespace {

// Prepared before fork, so that the child only calls async-signal-safe
// functions between fork and exec.
struct ChildStream {
    Stream mode;
    int target;
    // Borrowed, not owned. It stays -1 for both closed and inherit, which the child tells apart by
    // the mode.
    int fd = -1;  // descriptor to dup2 onto target, or -1
};

// In the child before exec: copies a descriptor onto each of the numbers,
// without close-on-exec. Only async-signal-safe calls.
void leak_descriptors(int source, const std::vector<int> &numbers)
{
    for (int n : numbers) {
        // dup2 onto the same number does nothing and would leave close-on-exec set, so here the
        // flag is cleared directly.
        if (n == source)
            fcntl(n, F_SETFD, 0);
        else
            dup2(source, n);
    }
}

// In the child before exec: closes every descriptor above 2 except the
// given ones (sorted). Only async-signal-safe calls.
void close_all_but(const std::vector<int> &kept)
{
    // first is the lowest number not yet dealt with. With {3, 5} kept, 3 moves it to 4, 5 closes
    // the range 4 to 4 and moves it to 6, and the last call closes everything from 6 up. Kept
    // numbers below 3 fall through both tests.
    unsigned first = 3;
    for (int n : kept) {
        auto k = static_cast<unsigned>(n);
        if (k > first)
            close_range(first, k - 1, 0);
        if (k >= first)
            first = k + 1;
    }
    close_range(first, ~0U, 0);
}

// In the child before exec: writes the number in decimal, with a zero
// byte behind it, without allocating. Only async-signal-safe calls.
void write_decimal(char *out, long number)
{
    char reversed[24];
    std::size_t n = 0;
    // Digits come out lowest first and are then turned round: 407 is stored as 7, 0, 4 and written
    // as "407". The do loop makes 0 come out as "0". The number must not be negative.
    do {
        reversed[n++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number > 0 && n < sizeof reversed);
    while (n > 0)
        *out++ = reversed[--n];
    *out = '\0';
}

}  // namespace

Process::Process(const Launch &launch)
{
    // These pointers borrow the strings in launch.argv, and exec needs the null pointer at the
    // end.
    std::vector<char *> args;
    for (const auto &a : launch.argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    Fd in_read, in_write, out_read, out_write, err_read, err_write, out_file, err_file;
    auto open_or_throw = [](const char *path, int flags) {
        int fd = open(path, flags | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::system_error(errno, std::generic_category(), path);
        return Fd(fd);
    };
    auto make_pipe = [](Fd &r, Fd &w) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::generic_category(), "pipe2");
        r.reset(p[0]);
        w.reset(p[1]);
    };

    ChildStream streams[3] = {{launch.in, 0}, {launch.out, 1}, {launch.err, 2}};
    // Opened for reading and writing because it can stand in for stdin as well as for the outputs,
    // and is also the source of the leaked descriptors.
    Fd null_out = open_or_throw("/dev/null", O_RDWR);
    for (auto &s : streams) {
        switch (s.mode) {
        case Stream::file:
            if (s.target == 1) {
                out_path_ = temp_path("out");
                // No O_CREAT is needed, since temp_path has already created the file.
                out_file = open_or_throw(out_path_.c_str(), O_WRONLY | O_TRUNC);
                s.fd = out_file.get();
            } else if (s.target == 2) {
                err_path_ = temp_path("err");
                err_file = open_or_throw(err_path_.c_str(), O_WRONLY | O_TRUNC);
                s.fd = err_file.get();
            } else {
                s.fd = null_out.get();
            }
            break;
        case Stream::pipe:
            if (s.target == 0) {
                make_pipe(in_read, in_write);
                s.fd = in_read.get();
            } else if (s.target == 1) {
                make_pipe(out_read, out_write);
                s.fd = out_write.get();
            } else {
                make_pipe(err_read, err_write);
                s.fd = err_write.get();
            }
            break;
        case Stream::null:
            s.fd = null_out.get();
            break;
        case Stream::given:
            if (s.target == 0)
                s.fd = launch.in_fd;
            else if (s.target == 1)
                s.fd = launch.out_fd;
            else if (s.target == 2)
                s.fd = launch.err_fd;
            break;
        case Stream::closed:
        case Stream::inherit:
            break;
        }
    }
    // Kept open in the child: the leaked descriptors and the places of the
    // passed sockets.
    std::vector<int> kept = launch.leaked_fds;
    for (std::size_t i = 0; i < launch.passed_fds.size(); ++i)
        kept.push_back(3 + static_cast<int>(i));
    std::sort(kept.begin(), kept.end());
    kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
    // Sized before the fork, so that the child only fills in numbers and allocates nothing.
    std::vector<int> passed_copies(launch.passed_fds.size(), -1);

    // The environment of a child that gets passed sockets: the test's own
    // with LISTEN_FDS and LISTEN_PID, whose digits the child writes into
    // the room left for them, since only then is its pid known.
    std::vector<std::string> environment;
    std::vector<char *> envp;
    char *pid_digits = nullptr;
    if (launch.listen_fds) {
        for (char **e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            if (entry.rfind("LISTEN_PID=", 0) != 0 && entry.rfind("LISTEN_FDS=", 0) != 0)
                environment.push_back(entry);
        }
        environment.push_back("LISTEN_FDS=" + *launch.listen_fds);
        environment.push_back("LISTEN_PID=" + std::string(24, '\0'));
        // The pointers are taken only once the vector is complete, since a later push_back could
        // move the strings. The same holds for pid_digits, which relies on LISTEN_PID being the
        // last entry.
        for (auto &entry : environment)
            envp.push_back(entry.data());
        envp.push_back(nullptr);
        pid_digits = environment.back().data() + std::string("LISTEN_PID=").size();
    }

    pid_ = fork();
    if (pid_ < 0)
        throw std::system_error(errno, std::generic_category(), "fork");
    if (pid_ == 0) {
        // The child gets default signal dispositions and an empty mask, as a
        // program started from a shell would.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGXFSZ})
            signal(sig, SIG_DFL);
        // Ignored signals stay ignored across exec. This has to follow the reset to defaults,
        // which would otherwise undo it for a signal in both lists.
        for (int sig : launch.ignored_signals)
            signal(sig, SIG_IGN);
        if (launch.own_process_group)
            setpgid(0, 0);
        for (auto &s : streams) {
            if (s.fd >= 0)
                dup2(s.fd, s.target);  // dup2 clears close-on-exec on the copy
            else if (s.mode == Stream::closed)
                close(s.target);
        }
        leak_descriptors(null_out.get(), launch.leaked_fds);
        // Each passed socket to its place from 3 on; the copies first go
        // above every place, so that none overwrites another that is still
        // needed.
        for (std::size_t i = 0; i < passed_copies.size(); ++i)
            passed_copies[i] = fcntl(launch.passed_fds[i], F_DUPFD_CLOEXEC, 100);
        for (std::size_t i = 0; i < passed_copies.size(); ++i)
            dup2(passed_copies[i], 3 + static_cast<int>(i));
        // Nothing else of the test's own reaches the program under test.
        close_all_but(kept);
        if (launch.file_size_limit) {
            // Soft and hard limit get the same value, so an unprivileged program cannot raise it
            // again.
            struct rlimit limit = {*launch.file_size_limit, *launch.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (launch.process_limit) {
            struct rlimit limit = {*launch.process_limit, *launch.process_limit};
            setrlimit(RLIMIT_NPROC, &limit);
        }
        // Groups and gid change before the uid, because a process that has given up root may no
        // longer change them. The uid's number serves as the gid too. Exit code 126 marks a
        // failure here, 127 a failed exec; _exit keeps the child from flushing stdio buffers
        // copied from the test.
        if (launch.uid) {
            setgroups(0, nullptr);
            if (setgid(*launch.uid) != 0 || setuid(*launch.uid) != 0)
                _exit(126);
        }
        if (pid_digits != nullptr) {
            write_decimal(pid_digits, getpid());
            execve(args[0], args.data(), envp.data());
        } else {
            execv(args[0], args.data());
        }
        _exit(127);
    }

    // Also here, so that the group exists before the test may signal it.
    if (launch.own_process_group)
        setpgid(pid_, pid_);
    // The constructor returns only after the input is written or a write fails, so input larger
    // than the pipe holds waits for the child to read. Closing the write end afterwards gives the
    // child its end of input.
    if (launch.in == Stream::pipe) {
        in_read.reset();
        const char *p = launch.input.data();
        std::size_t left = launch.input.size();
        while (left > 0) {
            ssize_t n = write(in_write.get(), p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        in_write.reset();
    }
    if (launch.out == Stream::pipe)
        out_pipe_ = std::move(out_read);
    if (launch.err == Stream::pipe)
        err_pipe_ = std::move(err_read);
}

// The source gives up the pid and both paths, so its destructor neither kills the child nor
// unlinks the files. The paths are cleared explicitly because a moved-from string has unspecified
// content.
Process::Process(Process &&other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      out_path_(std::move(other.out_path_)),
      err_path_(std::move(other.err_path_)),
      out_pipe_(std::move(other.out_pipe_)),
      err_pipe_(std::move(other.err_pipe_))
{
    other.out_path_.clear();
    other.err_path_.clear();
}

// A reaped pid may already belong to another process, hence no signal once reaped_ is set.
// Otherwise SIGKILL makes the blocking waitpid end and leaves no zombie.
Process::~Process()
{
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (!out_path_.empty())
        unlink(out_path_.c_str());
    if (!err_path_.empty())
        unlink(err_path_.c_str());
}

// Does not block. The call that first sees the end also reaps the child and saves its status;
// later calls answer from reaped_.
bool Process::running()
{
    if (reaped_)
        return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        reaped_ = true;
        status_ = status;
        return false;
    }
    return true;
}

// Returns the raw wait status, which exit_code decodes. After a timeout the process is left
// running and this may be called again.
std::optional<int> Process::wait_for(std::chrono::milliseconds deadline)
{
    if (eventually([this] { return !running(); }, deadline, 2ms))
        return status_;
    return std::nullopt;
}

// Waits without a deadline, so the signal must be one that ends the process. If it was already
// reaped, nothing is sent and the stored status is returned.
int Process::stop(int signal_number)
{
    if (!reaped_) {
        kill(pid_, signal_number);
        int status = 0;
        waitpid(pid_, &status, 0);
        reaped_ = true;
        status_ = status;
    }
    return status_;
}

// Empty unless the stream was launched as a file. The file is read afresh each time, so a running
// process shows what it has written so far.
std::string Process::out() const { return out_path_.empty() ? "" : read_file(out_path_); }
std::string Process::err() const { return err_path_.empty() ? "" : read_file(err_path_); }

Finished run_to_end(const Launch &launch, std::chrono::milliseconds deadline)
{
    Process process(launch);
    auto status = process.wait_for(deadline);
    EXPECT_TRUE(status.has_value()) << launch.argv[0] << " did not end within the deadline";
    // On a timeout the status is -1 and the output so far is still returned; it is read before the
    // destructor kills the process and unlinks the files.
    return {status ? *status : -1, process.out(), process.err()};
}

int exit_code(int wait_status)
{
    // A process ended by a signal has no exit code and gives -1.
    return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

// Reads to the end of the stream instead of asking for a size, which suits /proc files that report
// size 0. A file that cannot be opened gives an empty string.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

std::string read_until_eof(int fd, std::chrono::milliseconds deadline, bool *eof, int *read_error)
{
    std::string got;
    auto end = Clock::now() + deadline;
    if (eof)
        *eof = false;
    if (read_error)
        *read_error = 0;
    for (;;) {
        // The deadline covers the whole call, so each round polls only for what remains: with 100
        // ms given and 30 ms used, at most 70 ms. Bytes already received are returned on a timeout
        // too, with *eof left false.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            return got;
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return got;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A reset counts as the end too: nothing more can come.
            if (eof)
                *eof = true;
            if (read_error && n < 0)
                *read_error = errno;
            return got;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// The slave can be opened only after grantpt and unlockpt. On failure the slave stays invalid, so
// that is the end to check. O_NOCTTY keeps the terminal from becoming the test's controlling one.
Terminal open_terminal()
{
    Terminal t;
    t.master.reset(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!t.master.valid() || grantpt(t.master.get()) != 0 || unlockpt(t.master.get()) != 0)
        return t;
    t.slave_name = ptsname(t.master.get());
    t.slave.reset(open(t.slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    return t;
}

long blocked_in(pid_t pid)
{
    std::string text = read_file("/proc/" + std::to_string(pid) + "/syscall");
    // The file starts with the system call's number while the process is blocked, and with
    // "running" otherwise. Text such as "7 0x..." gives 7, as strtol stops at the space. A process
    // that is gone reads as empty and gives -1.
    if (text.empty() || text.rfind("running", 0) == 0)
        return -1;
    return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace greeting_test
