#ifndef GREETING_TEST_PROCESS_H
#define GREETING_TEST_PROCESS_H

#include "fd.h"

#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace greeting_test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Where a child's standard stream goes.
enum class Stream {
    file,     // captured in a temporary file (the default for stdout/stderr)
    pipe,     // a pipe whose reading end the test holds
    null,     // /dev/null
    closed,   // not open at all in the child
    inherit,  // the test's own
    given,    // a descriptor the test made (Launch::in_fd / out_fd / err_fd): a
              // pipe it fills or breaks, /dev/full, ...
};

struct Launch {
    std::vector<std::string> argv;
    Stream in = Stream::null;
    Stream out = Stream::file;
    Stream err = Stream::file;
    std::string input;  // written to stdin when in == Stream::pipe, then closed
    // Run as this uid/gid with this process limit (RLIMIT_NPROC), when set.
    std::optional<uid_t> uid;
    std::optional<rlim_t> process_limit;
    // For Stream::given: the test's descriptors, copied onto stdin, stdout
    // or stderr. The test keeps its own and closes it when it likes.
    int in_fd = -1;
    int out_fd = -1;
    int err_fd = -1;
    // RLIMIT_FSIZE in bytes, so that writes to a file stop at that size.
    std::optional<rlim_t> file_size_limit;
    // Descriptor numbers above 2 that the child gets open without
    // close-on-exec (copies of /dev/null), as a careless parent leaks them.
    std::vector<int> leaked_fds;
    // The child leads a process group of its own (its pgid is its pid), so
    // that the test can signal it and its children as a terminal's Ctrl-C.
    bool own_process_group = false;
    // Signals that the child starts with ignored, as nohup, a shell's
    // background job or systemd (SIGPIPE) leave them; all others default.
    std::vector<int> ignored_signals;
    // Sockets that the child gets as descriptors 3 onwards, as a service
    // manager passes them: with listen_fds set, LISTEN_PID (the child's
    // own pid) and LISTEN_FDS=listen_fds join its environment.
    std::vector<int> passed_fds;
    std::optional<std::string> listen_fds;
};

// A launch with default streams: stdin from /dev/null, stdout and stderr
// captured in files.
inline Launch launch_of(std::vector<std::string> argv)
{
    Launch launch;
    launch.argv = std::move(argv);
    return launch;
}

// A child process owned by the test: killed (SIGKILL) and reaped when it goes
// out of scope unless the test has already waited for it.
class Process {
public:
    explicit Process(const Launch &launch);
    Process(Process &&other) noexcept;
    Process &operator=(Process &&) = delete;
    Process(const Process &) = delete;
    ~Process();

    pid_t pid() const { return pid_; }

    // True while the process has not ended.
    bool running();

    // Waits for the end until the deadline; returns the wait status, or
    // nothing if the process is still running then (it is left running).
    std::optional<int> wait_for(std::chrono::milliseconds deadline);

    // Sends a signal, then reaps the process.
    int stop(int signal_number);

    // What the process wrote so far to a file-captured stream.
    std::string out() const;
    std::string err() const;

    // The reading ends of a piped stdout and stderr.
    int out_pipe() const { return out_pipe_.get(); }
    int err_pipe() const { return err_pipe_.get(); }
    // Closes the reading end, so that the child's writes then fail.
    void close_out_pipe() { out_pipe_.reset(); }
    void close_err_pipe() { err_pipe_.reset(); }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string out_path_;
    std::string err_path_;
    Fd out_pipe_;
    Fd err_pipe_;
};

// A run that has ended: its wait status and what it wrote.
struct Finished {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a program to its end. If it is still running at the deadline, the
// test fails and the program is killed (status stays -1).
Finished run_to_end(const Launch &launch, std::chrono::milliseconds deadline = 10s);

// The exit status as a POSIX shell shows it (255 for exit(-1)), or -1 when the
// process ended by a signal.
int exit_code(int wait_status);

// A new empty file under /tmp whose name holds the tag; the caller removes it.
std::string temp_path(const char *tag);

// A file of temp_path's, removed when the test is done with it, failed or
// not: its name is the test process's own, so that runs side by side on
// one machine never share it.
struct TempFile {
    explicit TempFile(const char *tag) : path(temp_path(tag)) {}
    ~TempFile() { unlink(path.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string path;
};

// Reads the whole of a file.
std::string read_file(const std::string &path);

// Reads what a descriptor brings until end of stream or the deadline. A
// read that fails (a reset) counts as the end too; read_error then gets its
// errno, else 0.
std::string read_until_eof(int fd, std::chrono::milliseconds deadline, bool *eof = nullptr,
                           int *read_error = nullptr);

// Calls check() until it returns true or the deadline passes; returns the
// last result. Used instead of bare sleeps.
template <typename Check>
bool eventually(Check check, std::chrono::milliseconds deadline = 10s,
                std::chrono::milliseconds step = 10ms)
{
    auto end = Clock::now() + deadline;
    for (;;) {
        if (check())
            return true;
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(step);
    }
}

// A pseudo-terminal pair; the test holds the master, and hands the slave
// to the program it starts.
struct Terminal {
    Fd master;
    Fd slave;
    std::string slave_name;
};
Terminal open_terminal();

// The number of the system call that the process waits in, or -1 when it
// runs (from /proc/PID/syscall).
long blocked_in(pid_t pid);

}  // namespace greeting_test

#endif
