// The PROXY protocol header parser under libFuzzer. Beyond ASan's and
// UBSan's findings, what it checks of every input:
// - each result is one of the three, whole: need_more asks for at least one
//   byte and never past proxy_header_max, malformed says why, complete has
//   a length within the input and the bounds, and the header's addresses;
// - fed one byte at a time, every prefix needs more until the first that
//   decides; a header completes at its last byte (nothing behind it is
//   looked at), and whatever decided stays decided, with the same result,
//   for the whole input;
// - a caller that reads exactly what it is asked for reaches the same
//   result, and never takes a byte past the header's end.
// Each parse gets exactly its bytes, at the end of an allocation of their
// size, so that a read past them is a read past the allocation.
#include "proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void check(bool ok, const char *what, std::size_t at)
{
    if (ok)
        return;
    std::fprintf(stderr, "proxy_header_fuzz: %s (at %zu bytes)\n", what, at);
    std::abort();
}

// The parse of the first n bytes of data, through a copy at the end of
// scratch (sized for the whole input).
proxy_header parse_prefix(const std::uint8_t *data, std::size_t n, std::vector<std::uint8_t> &scratch)
{
    std::uint8_t *at = scratch.data() + scratch.size() - n;
    if (n > 0)
        std::memcpy(at, data, n);
    return parse_proxy_header(at, n);
}

bool same(const proxy_header &a, const proxy_header &b)
{
    if (a.status != b.status)
        return false;
    if (a.status == proxy_status::malformed)
        return true;  // the reason may be found later on another path
    if (a.status == proxy_status::need_more)
        return a.needed == b.needed;
    return a.length == b.length && a.version == b.version && a.command == b.command && a.family == b.family &&
           std::memcmp(&a.source, &b.source, sizeof a.source) == 0 &&
           std::memcmp(&a.destination, &b.destination, sizeof a.destination) == 0;
}

sa_family_t family_of(proxy_family f)
{
    switch (f) {
    case proxy_family::tcp4:
        return AF_INET;
    case proxy_family::tcp6:
        return AF_INET6;
    case proxy_family::unix_stream:
        return AF_UNIX;
    case proxy_family::unspecified:
        break;
    }
    return AF_UNSPEC;
}

// The addresses are those of the header: a version 2 header's bytes where
// they stand, and a version 1 TCP4 line is exactly the one written back from
// them, since an IPv4 address or a port without leading zeros has only one
// form.
void check_addresses(const proxy_header &r, const std::uint8_t *data, std::size_t n)
{
    if (r.family == proxy_family::unspecified)
        return;
    if (r.version == 2) {
        const std::uint8_t *block = data + 16;
        if (r.family == proxy_family::tcp4) {
            sockaddr_in s{}, d{};
            std::memcpy(&s, &r.source, sizeof s);
            std::memcpy(&d, &r.destination, sizeof d);
            check(std::memcmp(&s.sin_addr, block, 4) == 0 && std::memcmp(&d.sin_addr, block + 4, 4) == 0 &&
                      std::memcmp(&s.sin_port, block + 8, 2) == 0 && std::memcmp(&d.sin_port, block + 10, 2) == 0,
                  "version 2 IPv4 addresses not the header's", n);
        } else if (r.family == proxy_family::tcp6) {
            sockaddr_in6 s{}, d{};
            std::memcpy(&s, &r.source, sizeof s);
            std::memcpy(&d, &r.destination, sizeof d);
            check(std::memcmp(&s.sin6_addr, block, 16) == 0 && std::memcmp(&d.sin6_addr, block + 16, 16) == 0 &&
                      std::memcmp(&s.sin6_port, block + 32, 2) == 0 && std::memcmp(&d.sin6_port, block + 34, 2) == 0,
                  "version 2 IPv6 addresses not the header's", n);
        } else {
            sockaddr_un s{}, d{};
            std::memcpy(&s, &r.source, sizeof s);
            std::memcpy(&d, &r.destination, sizeof d);
            check(std::memcmp(s.sun_path, block, 108) == 0 && std::memcmp(d.sun_path, block + 108, 108) == 0,
                  "version 2 UNIX addresses not the header's", n);
        }
        return;
    }
    if (r.family != proxy_family::tcp4)
        return;
    sockaddr_in s{}, d{};
    std::memcpy(&s, &r.source, sizeof s);
    std::memcpy(&d, &r.destination, sizeof d);
    char source[INET_ADDRSTRLEN], destination[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &s.sin_addr, source, sizeof source);
    inet_ntop(AF_INET, &d.sin_addr, destination, sizeof destination);
    char line[proxy_header_v1_max + 1];
    int size = std::snprintf(line, sizeof line, "PROXY TCP4 %s %s %u %u\r\n", source, destination,
                             static_cast<unsigned>(ntohs(s.sin_port)), static_cast<unsigned>(ntohs(d.sin_port)));
    check(size > 0 && static_cast<std::size_t>(size) == r.length && std::memcmp(line, data, r.length) == 0,
          "version 1 TCP4 line not the one its addresses make", n);
}

// What holds of any one result of parsing n bytes.
void check_result(const proxy_header &r, const std::uint8_t *data, std::size_t n)
{
    check(r.reason != nullptr, "no reason text", n);
    switch (r.status) {
    case proxy_status::need_more:
        check(r.needed >= 1, "need_more asks for nothing", n);
        check(n + r.needed <= proxy_header_max, "need_more asks past the bound", n);
        check(r.length == 0 && r.reason[0] == '\0', "need_more with a length or reason", n);
        return;
    case proxy_status::malformed:
        check(r.reason[0] != '\0', "malformed without a reason", n);
        check(r.length == 0 && r.needed == 0, "malformed with a length", n);
        return;
    case proxy_status::complete:
        break;
    }
    check(r.needed == 0 && r.reason[0] == '\0', "complete with needed or a reason", n);
    check(r.length <= n, "complete past the input", n);
    if (r.version == 1) {
        check(r.length >= 15 && r.length <= proxy_header_v1_max, "version 1 length out of bounds", n);
        check(data[r.length - 2] == '\r' && data[r.length - 1] == '\n', "version 1 line without CRLF", n);
        check(r.command == proxy_command::proxy, "version 1 LOCAL", n);
    } else {
        check(r.version == 2, "no version", n);
        check(r.length >= 16 && r.length <= proxy_header_max, "version 2 length out of bounds", n);
    }
    sa_family_t expected = family_of(r.family);
    check(r.source.ss_family == expected && r.destination.ss_family == expected, "addresses not of the family", n);
    check(r.command == proxy_command::proxy || r.family == proxy_family::unspecified, "LOCAL with addresses", n);
    check_addresses(r, data, n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<std::uint8_t> scratch(size);
    const proxy_header whole = parse_prefix(data, size, scratch);
    check_result(whole, data, size);

    // One byte at a time, up to the first prefix that decides.
    std::size_t decided_at = size + 1;
    proxy_header decided{};
    for (std::size_t n = 0; n <= size; ++n) {
        proxy_header r = parse_prefix(data, n, scratch);
        check_result(r, data, n);
        if (r.status == proxy_status::need_more) {
            if (whole.status == proxy_status::complete)
                check(n + r.needed <= whole.length, "need_more asks past the header's end", n);
            continue;
        }
        if (r.status == proxy_status::complete)
            check(r.length == n, "complete before its last byte came", n);
        decided_at = n;
        decided = r;
        break;
    }
    if (decided_at > size) {
        check(whole.status == proxy_status::need_more, "undecided prefixes, decided whole", size);
    } else {
        check(same(decided, whole), "the whole input decided otherwise than its prefix", size);
        if (decided_at < size)
            check(same(parse_prefix(data, decided_at + 1, scratch), decided), "one more byte changed the result",
                  decided_at + 1);
    }

    // A caller that reads exactly what it is told, as far as the input goes.
    std::size_t taken = 0;
    proxy_header r = parse_prefix(data, 0, scratch);
    while (r.status == proxy_status::need_more && taken < size) {
        taken += r.needed < size - taken ? r.needed : size - taken;
        r = parse_prefix(data, taken, scratch);
    }
    if (whole.status == proxy_status::complete) {
        check(taken == whole.length, "reading what was asked for missed the header's end", taken);
        check(same(r, whole), "reading what was asked for decided otherwise", taken);
    } else {
        check(r.status == whole.status, "reading what was asked for decided otherwise", taken);
    }
    return 0;
}
