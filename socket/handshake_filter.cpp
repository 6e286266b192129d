#include "handshake_filter.h"

#include <linux/filter.h>
#include <sys/socket.h>

bool refuse_new_handshakes(int listener)
{
    static sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 13),           // the TCP header's flags
        BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x12),        // SYN and ACK
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0x02, 0, 1),  // SYN alone?
        BPF_STMT(BPF_RET | BPF_K, 0),                     // drop
        BPF_STMT(BPF_RET | BPF_K, 0xffffffffU),           // pass
    };
    sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    return setsockopt(listener, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

bool has_socket_filter(int listener)
{
    // With no room given, the kernel says only how long the filter is.
    sock_filter none[1];
    socklen_t length = 0;
    return getsockopt(listener, SOL_SOCKET, SO_GET_FILTER, none, &length) == 0 && length != 0;
}

void accept_new_handshakes(int listener)
{
    int no_filter = 0;  // the option takes no value
    setsockopt(listener, SOL_SOCKET, SO_DETACH_FILTER, &no_filter, sizeof no_filter);
}
