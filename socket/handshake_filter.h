// The filter that makes a listening TCP socket refuse new handshakes while
// those under way complete: what a graceful stop puts on its sockets.
#ifndef GREETING_HANDSHAKE_FILTER_H
#define GREETING_HANDSHAKE_FILTER_H

// Puts the filter on the listening socket: from then on every segment that
// opens a handshake (SYN without ACK) is dropped, and the rest pass, among
// them the last step of the handshakes already under way. A client whose
// opening is dropped tries again a second later, and then finds the port
// closed (refused), or the next server. False, with errno set, when the
// socket takes no filter from this process: some kernels keep socket
// filters to CAP_NET_ADMIN.
bool refuse_new_handshakes(int listener);

// Whether the socket has a filter already (one that another process, with
// the privilege to, put on the same socket).
bool has_socket_filter(int listener);

// Takes the filter off again; this needs no privilege.
void accept_new_handshakes(int listener);

#endif
