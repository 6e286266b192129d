// socket_holder: plays the service manager in the socket activation tests.
//
// Usage: socket_holder KIND OUT ERR PROGRAM [ARG...]
//
// Makes a descriptor of KIND, a socket on 127.0.0.1 at a free port, and holds
// it for as long as it runs, across any number of runs of PROGRAM:
//   listening  TCP, listening with the largest queue the system allows
//   bound      TCP, bound but not listening
//   udp        UDP, bound
//   unix       a listening stream socket of the local (AF_UNIX) family,
//              at an abstract address (its port is 0)
//   file       no socket at all: /dev/null (its port is 0)
// It prints "port N", then reads commands from stdin, one a line:
//   start  runs PROGRAM with the socket as descriptor 3, LISTEN_FDS=1 and
//          LISTEN_PID set to its pid, stdin from /dev/null, stdout appended
//          to OUT and stderr to ERR, each "{port}" in the ARGs replaced by
//          the port; prints "started PID"
//   stop   sends SIGTERM to it and reaps it; prints "stopped STATUS"
//   wait   reaps it without a signal; prints "exited STATUS"
// STATUS is "exit N" or "signal N". A program still running at the end of
// input is stopped. Unlike systemd-socket-activate, which holds the socket
// only while its one child lives, this keeps it across restarts, so the
// test can show that clients arriving between two runs are not lost.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const char *what)
{
    perror(what);
    exit(2);
}

// A listening local stream socket; the kernel picks a free abstract name.
int make_local_socket()
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd == -1)
        die("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address.sun_family) == -1)
        die("bind");
    if (listen(fd, SOMAXCONN) == -1)
        die("listen");
    return fd;
}

// Makes the socket of the named kind on 127.0.0.1 at a port the system
// picks, or opens /dev/null for the kind "file".
int make_descriptor(const std::string &kind)
{
    if (kind == "file") {
        int fd = open("/dev/null", O_RDONLY);
        if (fd == -1)
            die("/dev/null");
        return fd;
    }
    if (kind == "unix")
        return make_local_socket();
    bool tcp = kind == "listening" || kind == "bound";
    if (!tcp && kind != "udp") {
        fprintf(stderr, "socket_holder: unknown kind '%s'\n", kind.c_str());
        exit(2);
    }
    int fd = socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
    if (fd == -1)
        die("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == -1)
        die("bind");
    if (kind == "listening" && listen(fd, SOMAXCONN) == -1)
        die("listen");
    return fd;
}

// The port that the socket was bound to, in host order; 0 for a file.
unsigned bound_port(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == -1)
        return 0;
    return ntohs(address.sin_port);
}

// The program's arguments with each "{port}" replaced by the port.
std::vector<std::string> expand_arguments(char **first, char **last, unsigned port)
{
    std::vector<std::string> words;
    for (char **arg = first; arg != last; ++arg) {
        std::string word = *arg;
        for (auto at = word.find("{port}"); at != std::string::npos; at = word.find("{port}"))
            word.replace(at, 6, std::to_string(port));
        words.push_back(word);
    }
    return words;
}

// Opens path with the given flags on descriptor target, in the child.
void open_on(const char *path, int flags, int target)
{
    int fd = open(path, flags, 0644);
    if (fd == -1 || dup2(fd, target) == -1)
        die(path);
    if (fd != target)
        close(fd);
}

// In the child: puts the socket on descriptor 3, the way systemd passes it,
// and sets the variables that tell the program it was meant for it.
void pass_socket(int fd)
{
    if (fd == 3) {
        // dup2 onto itself would leave close-on-exec as it is.
        if (fcntl(fd, F_SETFD, 0) == -1)
            die("fcntl");
    } else {
        if (dup2(fd, 3) == -1)
            die("dup2");
        close(fd);
    }
    setenv("LISTEN_FDS", "1", 1);
    setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
}

// Starts the program with the socket passed to it; returns its pid.
pid_t start_program(int fd, const std::vector<std::string> &words, const char *out, const char *err)
{
    pid_t pid = fork();
    if (pid == -1)
        die("fork");
    if (pid > 0)
        return pid;
    open_on("/dev/null", O_RDONLY, 0);
    open_on(out, O_WRONLY | O_CREAT | O_APPEND, 1);
    open_on(err, O_WRONLY | O_CREAT | O_APPEND, 2);
    pass_socket(fd);
    std::vector<char *> argv;
    for (const auto &word : words)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    die(argv[0]);
}

// Reaps the program and describes how it ended: "exit N" or "signal N".
std::string reap(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) == -1) {
        if (errno != EINTR)
            die("waitpid");
    }
    if (WIFSIGNALED(status))
        return "signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc < 5) {
        fprintf(stderr, "Usage: %s listening|bound|udp|unix|file OUT ERR PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    int fd = make_descriptor(argv[1]);
    unsigned port = bound_port(fd);
    std::vector<std::string> words = expand_arguments(argv + 4, argv + argc, port);

    std::cout << "port " << port << std::endl;
    pid_t child = 0;
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "start" && child == 0) {
            child = start_program(fd, words, argv[2], argv[3]);
            std::cout << "started " << child << std::endl;
        } else if (command == "stop" && child != 0) {
            kill(child, SIGTERM);
            std::cout << "stopped " << reap(child) << std::endl;
            child = 0;
        } else if (command == "wait" && child != 0) {
            std::cout << "exited " << reap(child) << std::endl;
            child = 0;
        } else {
            std::cout << "refused " << command << std::endl;
        }
    }
    if (child != 0) {
        kill(child, SIGTERM);
        reap(child);
    }
    return 0;
}
