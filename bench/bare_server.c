/* bare_server: the least a fork-per-connection greeting server can do, as a
 * yardstick for the real one.
 *
 * Usage: bare_server PORT
 *
 * The same exchange as the server (greeting, one read of at most 200 bytes,
 * "howdy there!\n" if it holds "hello" before its first zero byte, else
 * "lamer\n", close) and the same progress line per handler, with nothing
 * else: no stdio, no receive time limit, no handler limits, no error
 * reports beyond the exit status. Handlers end with _exit, so they skip
 * every clean-up that exit would run. Anything the real server spends beyond
 * this is the price of what it promises on top.
 */
#define _GNU_SOURCE
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static const char welcome[] = "Welcome fair user\n";
static const char howdy[] = "howdy there!\n";
static const char lamer[] = "lamer\n";

enum { message_limit = 200 };

/* Port from decimal digits only, 1 to 65535; 0 for anything else. */
static unsigned short parse_port(const char *text)
{
    unsigned long value = 0;
    if (*text == '\0')
        return 0;
    for (; *text != '\0'; ++text) {
        if (*text < '0' || *text > '9')
            return 0;
        value = value * 10 + (unsigned long)(*text - '0');
        if (value > 65535)
            return 0;
    }
    return (unsigned short)value;
}

/* A socket listening on 0.0.0.0:port with the largest queue, or -1. */
static int open_listener(unsigned short port)
{
    struct sockaddr_in endpoint;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    memset(&endpoint, 0, sizeof endpoint);
    endpoint.sin_family = AF_INET;
    endpoint.sin_port = htons(port);
    endpoint.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (struct sockaddr *)&endpoint, sizeof endpoint) < 0 ||
        listen(fd, SOMAXCONN) < 0)
        return -1;
    return fd;
}

/* Ended handlers vanish at once, without a signal or a wait call. */
static void reap_automatically(void)
{
    struct sigaction reap;
    memset(&reap, 0, sizeof reap);
    reap.sa_handler = SIG_DFL;
    reap.sa_flags = SA_NOCLDWAIT;
    sigaction(SIGCHLD, &reap, NULL);
}

/* The exchange on one connection, in the handler process; never returns.
 * Short writes are not retried: 18 bytes always fit a fresh socket. */
static void handle(int conn)
{
    char text[message_limit + 1];
    ssize_t n;
    const char *reply;

    if (write(conn, welcome, sizeof welcome - 1) < 0)
        _exit(255);
    n = read(conn, text, message_limit);
    text[n > 0 ? n : 0] = '\0';
    reply = strstr(text, "hello") != NULL ? howdy : lamer;
    if (write(conn, reply, strlen(reply)) < 0)
        _exit(255);
    close(conn);
    _exit(255);
}

/* Writes "<pid> child started\n" in one call, formatted without stdio. */
static void write_progress_line(pid_t pid)
{
    static const char tail[] = " child started\n";
    char line[32];
    char digits[12];
    size_t count = 0, length = 0;
    unsigned long value = (unsigned long)pid;

    do {
        digits[count++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0)
        line[length++] = digits[--count];
    memcpy(line + length, tail, sizeof tail - 1);
    length += sizeof tail - 1;
    if (write(1, line, length) < 0) {
        /* Nobody to tell; the connection was served all the same. */
    }
}

int main(int argc, char *argv[])
{
    unsigned short port = argc == 2 ? parse_port(argv[1]) : 0;
    int listener;

    if (port == 0)
        return 255;
    listener = open_listener(port);
    if (listener < 0)
        return 255;
    reap_automatically();
    for (;;) {
        pid_t pid;
        int conn = accept(listener, NULL, NULL);
        if (conn < 0)
            continue;
        pid = fork();
        if (pid == 0) {
            close(listener);
            handle(conn);
        }
        close(conn);
        if (pid > 0)
            write_progress_line(pid);
    }
}
