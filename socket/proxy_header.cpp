#include "proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstdint>
#include <cstring>

namespace {

using byte = unsigned char;

// The shortest whole headers: what a caller may read at once before the
// first byte tells the version. "PROXY UNKNOWN\r\n", and the version 2
// fixed part with an empty block.
constexpr std::size_t v1_min_unknown = 15;
constexpr std::size_t v1_min_tcp4 = 32;  // "PROXY TCP4 0.0.0.0 0.0.0.0 0 0\r\n"
constexpr std::size_t v1_min_tcp6 = 22;  // "PROXY TCP6 :: :: 0 0\r\n"
constexpr std::size_t v2_fixed = 16;

constexpr byte v1_signature[] = {'P', 'R', 'O', 'X', 'Y', ' '};
constexpr byte v2_signature[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

constexpr std::size_t v1_signature_size = sizeof v1_signature;
constexpr std::size_t v2_signature_size = sizeof v2_signature;

// The address blocks of version 2, by family.
constexpr std::size_t v2_inet_block = 2 * 4 + 2 * 2;
constexpr std::size_t v2_inet6_block = 2 * 16 + 2 * 2;
constexpr std::size_t unix_path_size = 108;
constexpr std::size_t v2_unix_block = 2 * unix_path_size;
static_assert(sizeof(sockaddr_un{}.sun_path) == unix_path_size, "sun_path holds a version 2 UNIX address");

constexpr byte tlv_crc32c = 0x03;

proxy_header need(std::size_t more)
{
    proxy_header r{};
    r.status = proxy_status::need_more;
    r.needed = more;
    r.reason = "";
    return r;
}

proxy_header malformed(const char *reason)
{
    proxy_header r{};
    r.status = proxy_status::malformed;
    r.reason = reason;
    return r;
}

// A whole header of the version, length bytes long, for now without
// addresses.
proxy_header complete(int version, std::size_t length, proxy_command command)
{
    proxy_header r{};
    r.status = proxy_status::complete;
    r.length = length;
    r.reason = "";
    r.version = version;
    r.command = command;
    r.family = proxy_family::unspecified;
    return r;
}

// How many more bytes a header that is at least min_total long needs when
// len are there, at least 1.
std::size_t short_of(std::size_t min_total, std::size_t len)
{
    return min_total > len ? min_total - len : 1;
}

std::size_t load16(const byte *p) { return static_cast<std::size_t>(p[0]) << 8 | static_cast<std::size_t>(p[1]); }

bool prefix_matches(const byte *p, std::size_t len, const byte *expected, std::size_t size)
{
    return std::memcmp(p, expected, len < size ? len : size) == 0;
}

void store_inet(sockaddr_storage *to, const byte *address, const byte *port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_addr, address, 4);
    std::memcpy(&a.sin_port, port, 2);
    std::memcpy(to, &a, sizeof a);
}

void store_inet6(sockaddr_storage *to, const byte *address, const byte *port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    std::memcpy(&a.sin6_addr, address, 16);
    std::memcpy(&a.sin6_port, port, 2);
    std::memcpy(to, &a, sizeof a);
}

void store_unix(sockaddr_storage *to, const byte *path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path, unix_path_size);
    std::memcpy(to, &a, sizeof a);
}

// ---- version 1 ----

bool is_digit(byte c) { return c >= '0' && c <= '9'; }

bool is_hex(byte c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal number of at most max, without leading zeros ("0" itself is
// one); the whole field.
bool parse_decimal(const byte *s, std::size_t n, unsigned max, unsigned *value)
{
    if (n == 0 || n > 5 || (s[0] == '0' && n > 1))
        return false;
    unsigned v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_digit(s[i]))
            return false;
        v = v * 10 + static_cast<unsigned>(s[i] - '0');
    }
    if (v > max)
        return false;
    *value = v;
    return true;
}

// Four decimal numbers 0 to 255 with a dot between each two: no leading
// zeros (which some readers take for octal), no other form.
bool parse_ipv4(const byte *s, std::size_t n, byte address[4])
{
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t end = start;
        while (end < n && s[end] != '.')
            ++end;
        if ((part < 3) != (end < n))
            return false;
        unsigned v = 0;
        if (!parse_decimal(s + start, end - start, 255, &v))
            return false;
        address[part] = static_cast<byte>(v);
        start = end + 1;
    }
    return true;
}

bool parse_ipv6(const byte *s, std::size_t n, byte address[16])
{
    char text[INET6_ADDRSTRLEN];
    if (n >= sizeof text)
        return false;
    std::memcpy(text, s, n);
    text[n] = '\0';
    return inet_pton(AF_INET6, text, address) == 1;
}

// The four fields of a TCP4 or TCP6 line, between its family and its CRLF:
// "source destination sport dport", one space between each two.
proxy_header parse_v1_fields(const byte *s, std::size_t n, bool ipv6, std::size_t length)
{
    const byte *field[4];
    std::size_t size[4];
    std::size_t at = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t end = at;
        while (end < n && s[end] != ' ')
            ++end;
        if (end == at)
            return malformed("empty field in version 1 line");
        if ((i < 3) != (end < n))
            return malformed(i < 3 ? "missing field in version 1 line" : "extra field in version 1 line");
        field[i] = s + at;
        size[i] = end - at;
        at = end + 1;
    }
    unsigned source_port = 0, destination_port = 0;
    if (!parse_decimal(field[2], size[2], 65535, &source_port) ||
        !parse_decimal(field[3], size[3], 65535, &destination_port))
        return malformed("bad port in version 1 line");
    const byte sport[2] = {static_cast<byte>(source_port >> 8), static_cast<byte>(source_port & 0xFF)};
    const byte dport[2] = {static_cast<byte>(destination_port >> 8), static_cast<byte>(destination_port & 0xFF)};

    proxy_header r = complete(1, length, proxy_command::proxy);
    if (ipv6) {
        byte source[16], destination[16];
        if (!parse_ipv6(field[0], size[0], source) || !parse_ipv6(field[1], size[1], destination))
            return malformed("bad IPv6 address in version 1 line");
        r.family = proxy_family::tcp6;
        store_inet6(&r.source, source, sport);
        store_inet6(&r.destination, destination, dport);
    } else {
        byte source[4], destination[4];
        if (!parse_ipv4(field[0], size[0], source) || !parse_ipv4(field[1], size[1], destination))
            return malformed("bad IPv4 address in version 1 line");
        r.family = proxy_family::tcp4;
        store_inet(&r.source, source, sport);
        store_inet(&r.destination, destination, dport);
    }
    return r;
}

enum class v1_kind {
    tcp4,
    tcp6,
    unknown,
};

struct v1_keyword {
    const char *text;  // with the space behind it, where one must follow
    std::size_t size;
    v1_kind kind;
    std::size_t min_total;
};

constexpr v1_keyword v1_keywords[] = {
    {"TCP4 ", 5, v1_kind::tcp4, v1_min_tcp4},
    {"TCP6 ", 5, v1_kind::tcp6, v1_min_tcp6},
    {"UNKNOWN", 7, v1_kind::unknown, v1_min_unknown},
};

// The family's word after the signature, as far as it has come: while two
// words still fit (TCP4 and TCP6 share three letters), the shorter minimum
// counts. Null when no word fits.
const v1_keyword *match_v1_keyword(const byte *rest, std::size_t rest_len, std::size_t *min_total, bool *whole)
{
    const v1_keyword *found = nullptr;
    for (const v1_keyword &k : v1_keywords) {
        if (!prefix_matches(rest, rest_len, reinterpret_cast<const byte *>(k.text), k.size))
            continue;
        if (found == nullptr || k.min_total < *min_total)
            *min_total = k.min_total;
        found = &k;
        *whole = rest_len >= k.size;
    }
    return found;
}

bool fits_v1_line(v1_kind kind, byte c)
{
    if (kind == v1_kind::tcp4)
        return is_digit(c) || c == '.' || c == ' ';
    if (kind == v1_kind::tcp6)
        return is_hex(c) || c == ':' || c == '.' || c == ' ';
    return true;
}

proxy_header parse_v1(const byte *p, std::size_t len)
{
    if (!prefix_matches(p, len, v1_signature, v1_signature_size))
        return malformed("not a PROXY protocol header");
    if (len < v1_signature_size)
        return need(short_of(v1_min_unknown, len));

    std::size_t min_total = 0;
    bool word_whole = false;
    const v1_keyword *found =
        match_v1_keyword(p + v1_signature_size, len - v1_signature_size, &min_total, &word_whole);
    if (found == nullptr)
        return malformed("unknown family in version 1 line");
    if (!word_whole)
        return need(short_of(min_total, len));

    // The rest of the line up to its CRLF, within the 107 bytes. Each byte
    // that cannot be in the line ends it as malformed when it comes.
    std::size_t start = v1_signature_size + found->size;
    std::size_t limit = len < proxy_header_v1_max ? len : proxy_header_v1_max;
    if (found->kind == v1_kind::unknown && start < len && p[start] != ' ' && p[start] != '\r')
        return malformed("unknown family in version 1 line");
    for (std::size_t i = start; i < limit; ++i) {
        byte c = p[i];
        if (c == '\r') {
            if (i + 2 > proxy_header_v1_max)
                return malformed("version 1 line longer than 107 bytes");
            if (i + 1 == len)
                return need(1);
            if (p[i + 1] != '\n')
                return malformed("CR without LF in version 1 line");
            std::size_t length = i + 2;
            if (found->kind == v1_kind::unknown)
                return complete(1, length, proxy_command::proxy);
            return parse_v1_fields(p + start, i - start, found->kind == v1_kind::tcp6, length);
        }
        if (c == '\n')
            return malformed("LF without CR in version 1 line");
        if (!fits_v1_line(found->kind, c))
            return malformed("bad character in version 1 line");
    }
    // No CR yet: the CRLF is still to come, and must end the line within
    // the bound.
    if (len + 2 > proxy_header_v1_max)
        return malformed("version 1 line longer than 107 bytes");
    std::size_t more = short_of(min_total, len);
    return need(more < 2 ? 2 : more);
}

// ---- version 2 ----

// CRC-32C (Castagnoli), as the CRC32C TLV carries it.
std::uint32_t crc32c(const byte *p, std::size_t n, std::size_t zero_from, std::size_t zero_to)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        byte b = i >= zero_from && i < zero_to ? 0 : p[i];
        crc ^= b;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// The TLVs from at to the header's end: each a type byte, a two-byte
// length and that many bytes, the last ending where the header does.
const char *check_tlvs(const byte *p, std::size_t at, std::size_t length)
{
    while (at < length) {
        if (length - at < 3)
            return "TLV cut short in version 2 header";
        std::size_t size = load16(p + at + 1);
        if (size > length - at - 3)
            return "TLV cut short in version 2 header";
        if (p[at] == tlv_crc32c) {
            if (size != 4)
                return "bad CRC32C TLV in version 2 header";
            auto sent = static_cast<std::uint32_t>(load16(p + at + 3) << 16 | load16(p + at + 5));
            if (crc32c(p, length, at + 3, at + 7) != sent)
                return "CRC32C mismatch in version 2 header";
        }
        at += 3 + size;
    }
    return nullptr;
}

// The size of the addresses of a PROXY header of the family and transport
// (0 when there are none to read).
std::size_t v2_address_size(bool local, unsigned family, unsigned transport)
{
    if (local || transport == 0)
        return 0;
    if (family == 1)
        return v2_inet_block;
    if (family == 2)
        return v2_inet6_block;
    if (family == 3)
        return v2_unix_block;
    return 0;
}

// The addresses of a stream header, at a, into r.
void store_v2_addresses(proxy_header *r, unsigned family, const byte *a)
{
    if (family == 1) {
        r->family = proxy_family::tcp4;
        store_inet(&r->source, a, a + 8);
        store_inet(&r->destination, a + 4, a + 10);
    } else if (family == 2) {
        r->family = proxy_family::tcp6;
        store_inet6(&r->source, a, a + 32);
        store_inet6(&r->destination, a + 16, a + 34);
    } else {
        r->family = proxy_family::unix_stream;
        store_unix(&r->source, a);
        store_unix(&r->destination, a + unix_path_size);
    }
}

proxy_header parse_v2(const byte *p, std::size_t len)
{
    if (!prefix_matches(p, len, v2_signature, v2_signature_size))
        return malformed("not a PROXY protocol header");
    if (len <= v2_signature_size)
        return need(v2_fixed - len);

    unsigned version = static_cast<unsigned>(p[12]) >> 4, command = p[12] & 0x0Fu;
    if (version != 2)
        return malformed("version 2 signature with another version");
    if (command > 1)
        return malformed("unknown command in version 2 header");
    bool local = command == 0;
    if (len == 13)
        return need(v2_fixed - len);

    // For LOCAL the family is ignored: its addresses, if any, are skipped.
    unsigned family = static_cast<unsigned>(p[13]) >> 4, transport = p[13] & 0x0Fu;
    if (!local && family > 3)
        return malformed("unknown address family in version 2 header");
    if (!local && transport > 2)
        return malformed("unknown transport in version 2 header");
    if (len < v2_fixed)
        return need(v2_fixed - len);

    std::size_t block = load16(p + 14);
    if (block > proxy_header_max - v2_fixed)
        return malformed("version 2 header longer than 536 bytes");
    std::size_t addresses = v2_address_size(local, family, transport);
    if (block < addresses)
        return malformed("address block too short in version 2 header");
    std::size_t length = v2_fixed + block;
    if (len < length)
        return need(length - len);

    proxy_header r = complete(2, length, local ? proxy_command::local : proxy_command::proxy);
    if (addresses == 0)
        return r;
    if (const char *bad = check_tlvs(p, v2_fixed + addresses, length))
        return malformed(bad);
    // Datagrams cannot have come over this stream: their addresses are
    // checked for size, and left out.
    if (transport != 1)
        return r;
    store_v2_addresses(&r, family, p + v2_fixed);
    return r;
}

}  // namespace

proxy_header parse_proxy_header(const void *data, std::size_t len)
{
    const byte *p = static_cast<const byte *>(data);
    if (len == 0)
        return need(v1_min_unknown);
    if (p[0] == v1_signature[0])
        return parse_v1(p, len);
    if (p[0] == v2_signature[0])
        return parse_v2(p, len);
    return malformed("not a PROXY protocol header");
}
