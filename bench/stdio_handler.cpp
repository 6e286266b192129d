// stdio_handler: the greeting exchange on standard input and output, for
// servers that run a program per connection (tcpserver, socat, ncat).
// It mirrors the greeting server's handler: greeting, one read of at most
// 200 bytes, the keyword test, one reply.
#include <unistd.h>

#include <cstring>

int main()
{
    static const char welcome[] = "Welcome fair user\n";
    static const char howdy[] = "howdy there!\n";
    static const char lamer[] = "lamer\n";
    char text[201];

    if (write(1, welcome, sizeof welcome - 1) < 0)
        return 1;
    ssize_t n = read(0, text, 200);
    text[n > 0 ? n : 0] = '\0';
    const char *reply = std::strstr(text, "hello") != nullptr ? howdy : lamer;
    if (write(1, reply, std::strlen(reply)) < 0)
        return 1;
    return 0;
}
