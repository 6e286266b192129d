// A balancer's PROXY protocol header (version 1 or 2), parsed from a connection's first bytes.
#ifndef GREETING_PROXY_HEADER_H
#define GREETING_PROXY_HEADER_H

#include <sys/socket.h>

#include <cstddef>

// The longest header taken, in bytes, of either version: a buffer this
// long always holds one. Version 1 lines are at most 107 bytes with their
// CRLF, as the protocol says; a version 2 header is at most 536 bytes (16
// fixed, then the addresses and TLVs), the smallest TCP segment that every
// host must take, within which the protocol means its headers to fit: room
// for two UNIX socket paths and 304 bytes of TLVs, or an IPv6 block and
// 484. A version 2 header that announces more is malformed.
constexpr std::size_t proxy_header_v1_max = 107;
constexpr std::size_t proxy_header_max = 536;

enum class proxy_status {
    need_more,  // the bytes so far begin a header: read more (needed)
    malformed,  // they cannot begin one: drop the connection (reason)
    complete,   // a whole header, length bytes long
};

// LOCAL (version 2): the balancer's own connection, a health check. PROXY:
// a client's connection, relayed.
enum class proxy_command {
    local,
    proxy,
};

// What the addresses are. unspecified is the "no address" result: a
// version 1 UNKNOWN line, a LOCAL header, and a version 2 header for
// AF_UNSPEC, for an unspecified transport or for datagrams (which a stream
// cannot carry); the connection's own endpoints stand for the client then.
enum class proxy_family {
    unspecified,
    tcp4,         // source and destination are sockaddr_in
    tcp6,         // sockaddr_in6
    unix_stream,  // sockaddr_un, the 108 bytes of sun_path as sent
};

struct proxy_header {
    proxy_status status;
    // need_more: at least this many more bytes are needed before the
    // result can change, and reading exactly that many never reads past
    // the header's end (so a caller may read() them without taking any of
    // the client's own bytes behind it). 0 otherwise.
    std::size_t needed;
    // complete: the header's length, the bytes to consume; the client's
    // message starts behind them. 0 otherwise.
    std::size_t length;
    // malformed: a short, fixed text for the report, such as "bad port".
    // Empty otherwise.
    const char *reason;
    // complete: 1 or 2; 0 until the first byte tells.
    int version;
    proxy_command command;
    proxy_family family;
    // ss_family AF_INET, AF_INET6 or AF_UNIX as family says; AF_UNSPEC
    // (all zero) for unspecified.
    sockaddr_storage source;
    sockaddr_storage destination;
};

// Parses the bytes at data, len of them, the first bytes a connection
// received. The first byte that cannot belong to a header makes it
// malformed at once. What is checked, beyond the layout:
// - version 1: "PROXY TCP4 " or "PROXY TCP6 ", then source and destination
//   address, source and destination port, single spaces between, and CRLF;
//   IPv4 as four decimal numbers 0 to 255 without leading zeros, IPv6 as
//   inet_pton takes it (the IPv4-mapped dotted form included), the address
//   matching the family, ports decimal 0 to 65535 without leading zeros.
//   "PROXY UNKNOWN" may be followed by a space and any text up to CRLF,
//   which is ignored. A CR must be followed by LF, and a LF follow a CR.
// - version 2: the signature, version 2, command LOCAL or PROXY, the
//   family 0 to 3 and transport 0 to 2 (not looked at for LOCAL, whose
//   addresses are skipped), an address block no shorter than the family
//   needs, and the length within proxy_header_max. Behind the addresses of
//   a PROXY header, the TLVs must each fit in what remains, and a CRC32C
//   TLV must be 4 bytes and match the header's checksum. Other TLVs, and
//   the values of all, are skipped. The block of a LOCAL header, or of one
//   for AF_UNSPEC or an unspecified transport, is skipped whole, TLVs and
//   all: its layout is not known, and no address is taken from it.
//   HAProxy's health checks (LOCAL) carry a CRC32C there, unchecked.
proxy_header parse_proxy_header(const void *data, std::size_t len);

#endif
