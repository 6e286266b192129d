// client: holds one greeting exchange with a server and prints what passes.
//
// Usage: client IP PORT MSG
//
// Connects to IP:PORT, prints "GOT: " and what the first read brings, sends
// MSG and prints "SENT: MSG", then prints "GOT: " and what the second read
// brings. Each read takes at most 99 bytes, and what it brings is printed as
// it is, up to its first zero byte, with no line feed added.
#include "net_common.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char *argv[])
{
    open_standard_descriptors();
    if (argc != 4) {
        printf("Usage: %s IP(no names) PORT MSG\n", argv[0]);
        exit(-1);
    }
    const char *ip = argv[1];
    const char *message = argv[3];

    in_addr address;
    if (!parse_ipv4(ip, &address)) {
        fprintf(stderr, "%s: invalid IPv4 address '%s': expected a dotted quad such as 127.0.0.1 (host names are not accepted)\n",
                argv[0], ip);
        exit(-1);
    }
    std::uint16_t port = port_or_exit(argv[0], argv[2]);
    sockaddr_in server = make_endpoint(address, port);

    int conn = socket(AF_INET, SOCK_STREAM, 0);
    if (conn == -1)
        report_and_exit("socket");
    if (connect(conn, reinterpret_cast<sockaddr *>(&server), sizeof server) == -1)
        report_and_exit("connect");

    // One byte short of the buffer, so that a zero byte always ends the text.
    char buffer[100];

    memset(buffer, 0, sizeof buffer);
    if (read_once(conn, buffer, sizeof buffer - 1) == -1)
        report_and_exit("read");
    printf("GOT: %s", buffer);

    // Flushed before the send: if the server has reset the connection, the
    // send ends this process with SIGPIPE, and what was printed must not die
    // with it in the buffer.
    fflush(stdout);
    std::size_t length = strlen(message);
    if (write_all(conn, message, length) == -1)
        report_and_exit("write");
    // An empty message sends nothing, so the server would wait for one while
    // this side waits for the reply. Ending the sending side tells it that the
    // message is complete. A message with bytes keeps the side open, since
    // some servers take a half-close for a hang-up.
    if (length == 0)
        shutdown(conn, SHUT_WR);
    printf("SENT: %s\n", message);

    memset(buffer, 0, sizeof buffer);
    if (read_once(conn, buffer, sizeof buffer - 1) == -1)
        report_and_exit("read");
    printf("GOT: %s", buffer);
    return 0;
}
