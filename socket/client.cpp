// client: holds one greeting exchange with a server and prints what passes.
//
// Usage: client IP PORT MSG
//
// IP is an IPv4 dotted quad or an IPv6 address; host names are not looked
// up. Connects to IP:PORT, prints "GOT: " and what the first read brings, sends
// MSG and prints "SENT: MSG", then prints "GOT: " and what the second read
// brings. Each read takes at most 99 bytes, and what it brings is printed as
// it is, up to its first zero byte, with no line feed added. Output that
// cannot be written is reported at the end, with status -1.
#include "endpoint.h"
#include "io.h"
#include "report.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The first error met in writing standard output, kept for the report at
// the end; 0 while every write went through.
static int output_error = 0;

// Notes a failed write to standard output (a negative count from printf, a
// failed fflush) with its errno, unless one was noted already.
static void note_output(int result)
{
    if (result < 0 && output_error == 0)
        output_error = errno != 0 ? errno : EIO;
}

// Ends the process once standard output is flushed and closed: status 0 if
// everything printed reached it, else a complaint on stderr and status -1.
// Without this check a full disk or a closed pipe would lose the output with
// status 0, as if the exchange had been printed.
[[noreturn]] static void finish_output_and_exit()
{
    note_output(fflush(stdout) == 0 ? 0 : -1);
    if (output_error == 0 && ferror(stdout))
        output_error = EIO;
    note_output(fclose(stdout) == 0 ? 0 : -1);
    if (output_error != 0) {
        fatal("cannot write standard output: %s", strerror(output_error));
    }
    exit(0);
}

int main(int argc, char *argv[])
{
    open_standard_descriptors();
    set_program_name(argc > 0 ? argv[0] : "client");
    // --help, -h and --version only as the whole first argument.
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        printf("Usage: %s IP(no names) PORT MSG\n", argv[0]);
        printf("  IP          the server's address: IPv4 (127.0.0.1) or IPv6 (::1), no names\n");
        printf("  PORT        the server's TCP port, 1 to 65535\n");
        printf("  MSG         the message to send; it may be empty\n");
        printf("  -h, --help  print this help and exit\n");
        printf("  --version   print the version and exit\n");
        finish_output_and_exit();
    }
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        // The program's own name, whatever path it was started under.
        printf("client (greeting) %s\n", GREETING_VERSION);
        finish_output_and_exit();
    }
    if (argc != 4) {
        printf("Usage: %s IP(no names) PORT MSG\n", argv[0]);
        exit(-1);
    }
    const char *ip = argv[1];
    const char *message = argv[3];

    ip_endpoint server;
    if (!parse_ip_endpoint(ip, 0, &server)) {
        fatal("invalid address '%s': expected an IPv4 dotted quad such as 127.0.0.1 or an IPv6 "
              "address such as ::1 (host names are not accepted)",
              ip);
    }
    set_port(&server, port_or_exit(argv[2]));

    int conn = socket(server.address.ss_family, SOCK_STREAM, 0);
    if (conn == -1)
        report_and_exit("socket");
    if (connect(conn, reinterpret_cast<const sockaddr *>(&server.address), server.length) == -1)
        report_and_exit("connect");

    // One byte short of the buffer, so that a zero byte always ends the text.
    char buffer[100];

    memset(buffer, 0, sizeof buffer);
    if (read_once(conn, buffer, sizeof buffer - 1) == -1)
        report_and_exit("read");
    note_output(printf("GOT: %s", buffer));

    // Flushed before the send: if the server has reset the connection, the
    // send ends this process with SIGPIPE, and what was printed must not die
    // with it in the buffer.
    note_output(fflush(stdout) == 0 ? 0 : -1);
    std::size_t length = strlen(message);
    if (write_all(conn, message, length) == -1)
        report_and_exit("write");
    // An empty message sends nothing, so the server would wait for one while
    // this side waits for the reply. Ending the sending side tells it that the
    // message is complete. A message with bytes keeps the side open, since
    // some servers take a half-close for a hang-up.
    if (length == 0)
        shutdown(conn, SHUT_WR);
    note_output(printf("SENT: %s\n", message));

    memset(buffer, 0, sizeof buffer);
    if (read_once(conn, buffer, sizeof buffer - 1) == -1)
        report_and_exit("read");
    note_output(printf("GOT: %s", buffer));
    finish_output_and_exit();
}
