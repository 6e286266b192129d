// The PROXY protocol header parser driven directly: whole headers of both
// versions and what they carry, every prefix of each (more is needed, and
// reading what is asked for never passes the header's end), the client's
// bytes behind the header left alone, a caller that reads what it is told
// from a stream cut into random segments, and malformed headers, each
// refused at the first byte that cannot fit.
#include "proxy_header.h"
#include "proxy_headers.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

using namespace greeting_test;

namespace {

// ---- building headers ----

std::string from_hex(const char *hex)
{
    std::string s;
    // Two digits make one byte, so "0d0a" gives the two bytes 13 and 10. Testing p[0] before p[1]
    // stops at the terminator, and an odd digit at the end is dropped. std::string(p, 2) hands
    // std::stoi just one pair; given p itself it would run on into the digits behind. A pair that
    // does not start with a hex digit makes std::stoi throw.
    for (const char *p = hex; p[0] != '\0' && p[1] != '\0'; p += 2)
        s += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    return s;
}

// 12 bytes long, which is why a version 2 header around it has length 28 (16 + 12), and why rows
// that put TLVs behind it count them from byte 28. The malformed table cuts it to 11 bytes to be
// one short.
const std::string tcp4_block = inet_block("192.0.2.1", "198.51.100.7", 56324, 443);

// Captured from HAProxy 2.6 ("send-proxy-v2 proxy-v2-options
// crc32c,unique-id"), over IPv4 and IPv6 loopback: the checksum is the
// sender's, not one that this test computed.
const std::string haproxy_crc4 = from_hex(
    "0d0a0d0a000d0a515549540a211100447f0000017f000001c9a69905030004b6"
    "d0639e05002e37463030303030313a433941365f37463030303030313a393930"
    "355f36423235453830455f303030323a31333338");
// The malformed table changes single bytes of this capture by index (58 and 155) and expects the
// refusal at its full length, 156. Another capture in its place needs those numbers changed too,
// as well as the expected line in the table of whole headers.
const std::string haproxy_crc6 = from_hex(
    "0d0a0d0a000d0a515549540a2121008c00000000000000000000000000000001"
    "00000000000000000000000000000001ee0899050300042a09dbfa05005e3030"
    "3030303030303030303030303030303030303030303030303030303030313a45"
    "4530385f30303030303030303030303030303030303030303030303030303030"
    "303030313a393930355f36423235453830455f303030353a31333338");

// HAProxy's health check with "check" on that server line: LOCAL, no
// addresses, and still a CRC32C TLV, which is skipped with the block.
const std::string haproxy_check = from_hex("0d0a0d0a000d0a515549540a20000007030004a9b87e8f");

// ---- reading results ----

proxy_header parse(const std::string &s) { return parse_proxy_header(s.data(), s.size()); }

// An address as "192.0.2.1:443", "[2001:db8::1]:443", "unix:/path" (the
// path up to its first zero byte, "@name" for an abstract one) or "none".
std::string text_of(const sockaddr_storage &a)
{
    // One buffer serves both IP families: INET6_ADDRSTRLEN has room for the longest IPv6 text with
    // its terminator, and so for any IPv4 text.
    char buf[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
        sockaddr_in in{};
        // Copied into the family's own type rather than read through a cast pointer, which would
        // break the aliasing rules. The port is in network byte order, hence ntohs below.
        std::memcpy(&in, &a, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(in.sin_port));
    }
    if (a.ss_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, &a, sizeof in6);
        inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
        // The brackets keep the colon before the port apart from the colons of the address.
        return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
    if (a.ss_family == AF_UNIX) {
        sockaddr_un un{};
        std::memcpy(&un, &a, sizeof un);
        // A first byte of zero marks an abstract name, which starts at the next byte, so the
        // pointer moves on by one and the bound shrinks by one to stay inside sun_path. A path of
        // nothing but zero bytes also ends up here, as "unix:@".
        if (un.sun_path[0] == '\0')
            return "unix:@" + std::string(un.sun_path + 1, strnlen(un.sun_path + 1, sizeof un.sun_path - 1));
        // A path may fill sun_path with no zero byte behind it, as the 108 characters of
        // v2_unix_full_path do. strnlen stops at the array's end, where strlen would read on past
        // it.
        return "unix:" + std::string(un.sun_path, strnlen(un.sun_path, sizeof un.sun_path));
    }
    // A family that is not expected here is shown by its number, so that a failed comparison tells
    // what the parser stored.
    return a.ss_family == AF_UNSPEC ? "none" : "family " + std::to_string(a.ss_family);
}

const char *family_name(proxy_family f)
{
    // Without a default label the compiler can warn when an enumerator is added and has no name
    // here. The "?" behind the switch is reached only by a value that has no case.
    switch (f) {
    case proxy_family::unspecified:
        return "unspecified";
    case proxy_family::tcp4:
        return "tcp4";
    case proxy_family::tcp6:
        return "tcp6";
    case proxy_family::unix_stream:
        return "unix_stream";
    }
    return "?";
}

const char *status_name(proxy_status s)
{
    switch (s) {
    case proxy_status::need_more:
        return "need_more";
    case proxy_status::malformed:
        return "malformed";
    case proxy_status::complete:
        return "complete";
    }
    return "?";
}

// What a complete result says, as one line to compare.
std::string summary(const proxy_header &r)
{
    // For a header that is not complete the line is the status and the reason. Expected lines
    // start with "v1" or "v2", so such a result cannot match one by chance, and the failure
    // message says why the parser stopped.
    if (r.status != proxy_status::complete)
        return std::string(status_name(r.status)) + " " + r.reason;
    // Every field that a caller would use goes into one string, so a single comparison covers them
    // all and a failure shows the whole result. The length counts the header from its first byte
    // to its last, the CRLF of a version 1 line included.
    return "v" + std::to_string(r.version) + (r.command == proxy_command::local ? " LOCAL " : " PROXY ") +
           family_name(r.family) + " " + text_of(r.source) + " " + text_of(r.destination) + " length " +
           std::to_string(r.length);
}

// ---- whole headers ----

struct WholeCase {
    // Becomes the end of the test's name through the lambda behind the table, so it must be unique
    // there and hold only letters, digits and underscores, or GoogleTest rejects the suite.
    const char *name;
    std::string header;
    std::string expected;  // summary() of the result
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it, a case would be printed as the raw bytes of the struct.
void PrintTo(const WholeCase &c, std::ostream *os) { *os << c.name; }

// Holds no state: each test takes its row from GetParam(). A row added to the table below is run
// through all four of the tests on this fixture.
class WholeHeader : public testing::TestWithParam<WholeCase> {};

TEST_P(WholeHeader, GivesItsAddressesAndExactLength)
{
    const WholeCase &c = GetParam();
    EXPECT_EQ(summary(parse(c.header)), c.expected);
}

// The client's bytes behind the header change nothing, whatever they are:
// its message, more header-like bytes, a zero byte.
TEST_P(WholeHeader, BytesBehindItAreNotTaken)
{
    const WholeCase &c = GetParam();
    // The length 6 is needed because the text begins with a zero byte, where a plain C string
    // would end. The 600 characters exceed the longest header of either version, so the size of
    // the buffer cannot pass for the header's. The header itself comes last: a second one must be
    // neither merged with the first nor counted in its length.
    for (const std::string &behind : {std::string("hello"), std::string("\r\n"), std::string("\0PROXY", 6),
                                      std::string(600, 'x'), c.header}) {
        // Eight bytes are enough to tell the cases apart, and PrintToString escapes the zero byte
        // and the line ends.
        SCOPED_TRACE(testing::PrintToString(behind.substr(0, 8)));
        EXPECT_EQ(summary(parse(c.header + behind)), c.expected);
    }
}

// Every prefix asks for more, never for so much that the read would take
// a byte of what follows the header.
TEST_P(WholeHeader, EveryPrefixNeedsMoreAndNeverPastTheEnd)
{
    const WholeCase &c = GetParam();
    // Starts with the empty prefix and stops one byte short of the header, since the whole of it
    // must be complete and not ask for more.
    for (std::size_t n = 0; n < c.header.size(); ++n) {
        std::string prefix = c.header.substr(0, n);
        proxy_header r = parse(prefix);
        ASSERT_EQ(r.status, proxy_status::need_more) << "at " << n << ": " << summary(r);
        // A count of 0 together with need_more would leave a reading caller going round without
        // progress.
        EXPECT_GE(r.needed, 1u) << "at " << n;
        // With 13 bytes of "PROXY UNKNOWN\r\n" present, for example, at most 2 more may be asked
        // for.
        EXPECT_LE(n + r.needed, c.header.size()) << "at " << n;
        EXPECT_STREQ(r.reason, "");
    }
}

// A caller that reads exactly what it is told from a stream that arrives
// in random segments (each read takes what it was told or what has come,
// whichever is less) ends with exactly the header, the message untouched.
TEST_P(WholeHeader, ReadingWhatIsNeededTakesExactlyTheHeader)
{
    const WholeCase &c = GetParam();
    // The message stands directly behind the header, so a single byte read too many lands in the
    // buffer and is missing from the rest of the stream.
    const std::string stream = c.header + "hello";
    // A fixed seed, and a generator whose output the C++ standard defines, give the same cuts in
    // each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int round = 0; round < 50; ++round) {
        // Positions in the stream, with taken <= arrived <= stream.size() throughout; buffer holds
        // the first `taken` bytes.
        std::size_t arrived = 0, taken = 0;
        std::string buffer;
        proxy_header r = parse(buffer);
        int reads = 0;
        while (r.status == proxy_status::need_more) {
            // Ends the test instead of hanging when the parser asks for 0 bytes or goes on asking
            // past the stream's end, where nothing more can arrive. A right parser stays below the
            // bound: each read takes at least one byte, and the longest header in the table has
            // 536.
            ASSERT_LT(++reads, 1000);
            if (arrived == taken) {
                // Comes only when all that had arrived is taken, so reads often get less than they
                // asked for. The first 25 rounds use segments of 1 to 3 bytes, the others 1 to 40;
                // the minimum below keeps the last one inside the stream.
                std::size_t segment = 1 + random() % (round < 25 ? 3 : 40);
                arrived = std::min(stream.size(), arrived + segment);
            }
            // If 15 bytes are needed and 3 have arrived, this read takes 3 and the parser is asked
            // again.
            std::size_t n = std::min(r.needed, arrived - taken);
            buffer += stream.substr(taken, n);
            taken += n;
            // The parser gets all the bytes from the start again, not just the new ones.
            r = parse(buffer);
        }
        EXPECT_EQ(summary(r), c.expected);
        // The summary alone would miss an overlong read, because bytes behind the header do not
        // change the parsed length.
        EXPECT_EQ(buffer, c.header);
        EXPECT_EQ(stream.substr(taken), "hello");
    }
}

// 39 characters, the most that eight groups of hex digits take. Two of them with five-digit ports
// make a line of 11 + 39 + 1 + 39 + 1 + 5 + 1 + 5 + 2 = 104 bytes, as v1_tcp6_longest expects.
const std::string longest_ipv6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
const std::string tcp4 = "PROXY TCP4 192.0.2.1 198.51.100.7 56324 443\r\n";

// The lengths are worked out by hand, not by the parser. A version 2 header is 16 bytes and its
// block: 12 bytes for IPv4, 36 for IPv6, 216 for a pair of UNIX paths. Each TLV adds 3 bytes and
// its value, so v2_tlvs_skipped has 28 + 5 + 3 + 43 + 303 = 382. Two rows sit exactly on the
// limits: v1_unknown_longest with 14 + 91 + 2 = 107 bytes, and v2_tcp6_longest with 52 + 3 + 481 =
// 536. The malformed table has rows one byte beyond each.
INSTANTIATE_TEST_SUITE_P(Table, WholeHeader, testing::Values(
    WholeCase{"v1_tcp4", tcp4, "v1 PROXY tcp4 192.0.2.1:56324 198.51.100.7:443 length 45"},
    WholeCase{"v1_tcp4_extremes", "PROXY TCP4 255.255.255.255 0.0.0.0 65535 0\r\n",
              "v1 PROXY tcp4 255.255.255.255:65535 0.0.0.0:0 length 44"},
    WholeCase{"v1_tcp4_shortest", "PROXY TCP4 0.0.0.0 0.0.0.0 0 0\r\n", "v1 PROXY tcp4 0.0.0.0:0 0.0.0.0:0 length 32"},
    WholeCase{"v1_tcp6", "PROXY TCP6 2001:db8::1 2001:db8:0:1::2 40000 8080\r\n",
              "v1 PROXY tcp6 [2001:db8::1]:40000 [2001:db8:0:1::2]:8080 length 51"},
    WholeCase{"v1_tcp6_shortest", "PROXY TCP6 :: :: 0 0\r\n", "v1 PROXY tcp6 [::]:0 [::]:0 length 22"},
    WholeCase{"v1_tcp6_longest", "PROXY TCP6 " + longest_ipv6 + " " + longest_ipv6 + " 65535 65535\r\n",
              "v1 PROXY tcp6 [" + longest_ipv6 + "]:65535 [" + longest_ipv6 + "]:65535 length 104"},
    WholeCase{"v1_tcp6_upper_case_and_mapped", "PROXY TCP6 2001:DB8::A ::ffff:192.0.2.9 1 2\r\n",
              "v1 PROXY tcp6 [2001:db8::a]:1 [::ffff:192.0.2.9]:2 length 45"},
    WholeCase{"v1_unknown", "PROXY UNKNOWN\r\n", "v1 PROXY unspecified none none length 15"},
    WholeCase{"v1_unknown_with_addresses_ignored", "PROXY UNKNOWN 2001:db8::1 whatever 99999 x\r\n",
              "v1 PROXY unspecified none none length 44"},
    WholeCase{"v1_unknown_longest", "PROXY UNKNOWN " + std::string(91, 'f') + "\r\n",
              "v1 PROXY unspecified none none length 107"},
    WholeCase{"v2_tcp4", v2(0x21, 0x11, tcp4_block), "v2 PROXY tcp4 192.0.2.1:56324 198.51.100.7:443 length 28"},
    WholeCase{"v2_tcp6", v2(0x21, 0x21, inet6_block("2001:db8::7", "2001:db8:1::1", 65535, 0)),
              "v2 PROXY tcp6 [2001:db8::7]:65535 [2001:db8:1::1]:0 length 52"},
    WholeCase{"v2_unix", v2(0x21, 0x31, unix_path("/run/balancer.sock") + unix_path(std::string("\0greeting", 9))),
              "v2 PROXY unix_stream unix:/run/balancer.sock unix:@greeting length 232"},
    WholeCase{"v2_unix_full_path", v2(0x21, 0x31, std::string(108, 'a') + std::string(108, 'b')),
              "v2 PROXY unix_stream unix:" + std::string(108, 'a') + " unix:" + std::string(108, 'b') + " length 232"},
    WholeCase{"v2_local", v2(0x20, 0x00, ""), "v2 LOCAL unspecified none none length 16"},
    // LOCAL ignores the family and skips whatever block comes with it.
    WholeCase{"v2_local_with_addresses", v2(0x20, 0x11, tcp4_block), "v2 LOCAL unspecified none none length 28"},
    WholeCase{"v2_local_with_any_family", v2(0x20, 0xFF, "xyz"), "v2 LOCAL unspecified none none length 19"},
    WholeCase{"v2_unspec_with_a_block", v2(0x21, 0x00, "abcd"), "v2 PROXY unspecified none none length 20"},
    WholeCase{"v2_inet_unspecified_transport", v2(0x21, 0x10, tcp4_block), "v2 PROXY unspecified none none length 28"},
    WholeCase{"v2_udp4", v2(0x21, 0x12, tcp4_block), "v2 PROXY unspecified none none length 28"},
    WholeCase{"v2_udp6", v2(0x21, 0x22, inet6_block("2001:db8::7", "2001:db8::8", 53, 53)),
              "v2 PROXY unspecified none none length 52"},
    WholeCase{"v2_tlvs_skipped",
              v2(0x21, 0x11, tcp4_block + tlv(0x01, "h2") + tlv(0x04, "") + tlv(0x20, std::string(40, '\xff')) +
                                 tlv(0xE0, std::string(300, '\0'))),
              "v2 PROXY tcp4 192.0.2.1:56324 198.51.100.7:443 length 382"},
    WholeCase{"v2_tcp6_longest", v2(0x21, 0x21, inet6_block("2001:db8::1", "2001:db8::2", 1, 2) + tlv(0x04, std::string(481, 'n'))),
              "v2 PROXY tcp6 [2001:db8::1]:1 [2001:db8::2]:2 length 536"},
    WholeCase{"v2_haproxy_crc32c_ipv4", haproxy_crc4, "v2 PROXY tcp4 127.0.0.1:51622 127.0.0.1:39173 length 84"},
    WholeCase{"v2_haproxy_health_check", haproxy_check, "v2 LOCAL unspecified none none length 23"},
    WholeCase{"v2_haproxy_crc32c_ipv6", haproxy_crc6, "v2 PROXY tcp6 [::1]:60936 [::1]:39173 length 156"}),
    [](const testing::TestParamInfo<WholeCase> &p) { return p.param.name; });

// ---- malformed headers ----

struct MalformedCase {
    const char *name;
    std::string bytes;
    // Counts bytes, not an index: "PROXZ" goes wrong at its fifth byte, index 4, so its value is
    // 5.
    std::size_t at;      // the length of the first prefix that is malformed
    const char *reason;  // a part of the reason
};
void PrintTo(const MalformedCase &c, std::ostream *os) { *os << c.name; }

class Malformed : public testing::TestWithParam<MalformedCase> {};

// Refused once the byte that cannot fit has come, not before (every
// shorter prefix asks for more) nor later; with more bytes behind, still.
TEST_P(Malformed, RefusedAtTheFirstByteThatCannotFit)
{
    const MalformedCase &c = GetParam();
    // substr cuts silently at the end of the string, so a number too large in the table would
    // otherwise test the whole input over and over as if it were a longer prefix.
    ASSERT_LE(c.at, c.bytes.size());
    for (std::size_t n = 0; n < c.at; ++n)
        ASSERT_EQ(parse(c.bytes.substr(0, n)).status, proxy_status::need_more) << "at " << n;
    // The verdict and its reason must be the same however many bytes came in the same read. The
    // CRLF in the last one could end an unfinished line, which must not turn it into a valid
    // header. Where the error shows only at the end, the first two strings are equal.
    for (const std::string &s : {c.bytes.substr(0, c.at), c.bytes, c.bytes + "\r\nhello"}) {
        proxy_header r = parse(s);
        ASSERT_EQ(r.status, proxy_status::malformed) << s.size() << " bytes: " << summary(r);
        EXPECT_NE(std::string(r.reason).find(c.reason), std::string::npos) << r.reason;
        // With both counts at 0, a refusal gives the caller neither bytes to skip nor a reason to
        // read on.
        EXPECT_EQ(r.length, 0u);
        EXPECT_EQ(r.needed, 0u);
    }
}

// Works on its own copy, so the shared captures stay whole for the other rows. The index must lie
// inside the string, since operator[] does not check it. Changing byte 19 of haproxy_crc4 alters
// an address and leaves the checksum as sent, so the mismatch can show only when all 84 bytes are
// there.
std::string with_byte(std::string s, std::size_t at, unsigned value)
{
    s[at] = static_cast<char>(value);
    return s;
}

std::string v1_line(const std::string &fields) { return "PROXY TCP4 " + fields + "\r\n"; }
std::string v1_line6(const std::string &fields) { return "PROXY TCP6 " + fields + "\r\n"; }

// The length of a line up to its CRLF: where an error found at the end
// shows.
std::size_t whole(const std::string &line) { return line.size(); }

// Characters are judged as they come, fields only at the CRLF. A colon in a TCP4 line is refused
// at byte 16, but a dot in a TCP6 line waits for the end, since mapped addresses contain dots. At
// 105 bytes a version 1 line can still end within 107; a 106th byte other than CR rules that out.
// Version 2 is judged at byte 13 for version and command, 14 for family and transport and 16 for
// the length, before any of the block has come. A cut TLV or wrong CRC32C shows only when the
// whole block is there.
INSTANTIATE_TEST_SUITE_P(Table, Malformed, testing::Values(
    MalformedCase{"http_request", "GET / HTTP/1.1\r\n", 1, "not a PROXY"},
    MalformedCase{"tls_hello", bytes({0x16, 0x03, 0x01, 0x00, 0xa5}), 1, "not a PROXY"},
    MalformedCase{"blank_line_then_message", "\r\nhello", 3, "not a PROXY"},
    MalformedCase{"v1_signature_differs_late", "PROXZ TCP4 192.0.2.1 192.0.2.2 1 2\r\n", 5, "not a PROXY"},
    MalformedCase{"v1_no_space", "PROXYTCP4 1.2.3.4 1.2.3.4 1 2\r\n", 6, "not a PROXY"},
    MalformedCase{"v1_lower_case_family", "PROXY tcp4 1.2.3.4 1.2.3.4 1 2\r\n", 7, "unknown family"},
    MalformedCase{"v1_tcp5", "PROXY TCP5 1.2.3.4 1.2.3.4 1 2\r\n", 10, "unknown family"},
    MalformedCase{"v1_udp4", "PROXY UDP4 1.2.3.4 1.2.3.4 1 2\r\n", 8, "unknown family"},
    MalformedCase{"v1_two_spaces_before_family", "PROXY  TCP4 1.2.3.4 1.2.3.4 1 2\r\n", 7, "unknown family"},
    MalformedCase{"v1_tcp4_without_space", "PROXY TCP4\r\n", 11, "unknown family"},
    MalformedCase{"v1_unknown_glued", "PROXY UNKNOWNS\r\n", 14, "unknown family"},
    MalformedCase{"v1_cr_without_lf", "PROXY TCP4 192.0.2.1 192.0.2.2 1 2\rX", 36, "CR without LF"},
    MalformedCase{"v1_cr_cr_lf", "PROXY UNKNOWN\r\r\n", 15, "CR without LF"},
    MalformedCase{"v1_cr_in_mid_line", "PROXY TCP4 192.0.2.1\r192.0.2.2 1 2\r\n", 22, "CR without LF"},
    MalformedCase{"v1_lf_alone", "PROXY TCP4 192.0.2.1 192.0.2.2 1 2\n", 35, "LF without CR"},
    MalformedCase{"v1_lf_alone_unknown", "PROXY UNKNOWN whatever\n", 23, "LF without CR"},
    MalformedCase{"v1_longer_than_107", "PROXY UNKNOWN " + std::string(92, 'f') + "\r\n", 106, "longer than 107"},
    MalformedCase{"v1_tcp6_longer_than_107",
                  "PROXY TCP6 " + longest_ipv6 + " " + longest_ipv6 + " 65535 65535" + std::string(4, '0') + "\r\n", 106,
                  "longer than 107"},
    MalformedCase{"v1_no_crlf_ever", "PROXY UNKNOWN" + std::string(200, ' '), 106, "longer than 107"},
    MalformedCase{"v1_ipv4_leading_zero", v1_line("192.0.2.01 192.0.2.2 1 2"), whole(v1_line("192.0.2.01 192.0.2.2 1 2")), "bad IPv4"},
    MalformedCase{"v1_ipv4_octet_256", v1_line("192.0.2.1 192.0.256.2 1 2"), whole(v1_line("192.0.2.1 192.0.256.2 1 2")), "bad IPv4"},
    MalformedCase{"v1_ipv4_three_parts", v1_line("192.0.2 192.0.2.2 1 2"), whole(v1_line("192.0.2 192.0.2.2 1 2")), "bad IPv4"},
    MalformedCase{"v1_ipv4_five_parts", v1_line("192.0.2.1.5 192.0.2.2 1 2"), whole(v1_line("192.0.2.1.5 192.0.2.2 1 2")), "bad IPv4"},
    MalformedCase{"v1_ipv4_empty_part", v1_line("192..2.1 192.0.2.2 1 2"), whole(v1_line("192..2.1 192.0.2.2 1 2")), "bad IPv4"},
    MalformedCase{"v1_ipv4_trailing_dot", v1_line("192.0.2.1. 192.0.2.2 1 2"), whole(v1_line("192.0.2.1. 192.0.2.2 1 2")), "bad IPv4"},
    MalformedCase{"v1_ipv4_long_octet", v1_line("192.0.2.0001 192.0.2.2 1 2"), whole(v1_line("192.0.2.0001 192.0.2.2 1 2")), "bad IPv4"},
    MalformedCase{"v1_ipv6_in_tcp4", "PROXY TCP4 2001:db8::1 2001:db8::2 1 2\r\n", 16, "bad character"},
    MalformedCase{"v1_ipv4_in_tcp6", v1_line6("192.0.2.1 192.0.2.2 1 2"), whole(v1_line6("192.0.2.1 192.0.2.2 1 2")), "bad IPv6"},
    MalformedCase{"v1_ipv6_nine_groups", v1_line6("1:2:3:4:5:6:7:8:9 :: 1 2"), whole(v1_line6("1:2:3:4:5:6:7:8:9 :: 1 2")), "bad IPv6"},
    MalformedCase{"v1_ipv6_two_double_colons", v1_line6("1::2::3 :: 1 2"), whole(v1_line6("1::2::3 :: 1 2")), "bad IPv6"},
    MalformedCase{"v1_ipv6_not_hex", "PROXY TCP6 2001:db8::g :: 1 2\r\n", 22, "bad character"},
    MalformedCase{"v1_ipv6_zone", "PROXY TCP6 fe80::1%eth0 :: 1 2\r\n", 19, "bad character"},
    MalformedCase{"v1_port_65536", v1_line("192.0.2.1 192.0.2.2 65536 2"), whole(v1_line("192.0.2.1 192.0.2.2 65536 2")), "bad port"},
    MalformedCase{"v1_port_leading_zero", v1_line("192.0.2.1 192.0.2.2 1 080"), whole(v1_line("192.0.2.1 192.0.2.2 1 080")), "bad port"},
    MalformedCase{"v1_port_six_digits", v1_line("192.0.2.1 192.0.2.2 100000 2"), whole(v1_line("192.0.2.1 192.0.2.2 100000 2")), "bad port"},
    MalformedCase{"v1_port_with_dot", v1_line("192.0.2.1 192.0.2.2 1.0 2"), whole(v1_line("192.0.2.1 192.0.2.2 1.0 2")), "bad port"},
    MalformedCase{"v1_port_negative", "PROXY TCP4 192.0.2.1 192.0.2.2 -1 2\r\n", 32, "bad character"},
    MalformedCase{"v1_tab_between", "PROXY TCP4 192.0.2.1\t192.0.2.2 1 2\r\n", 21, "bad character"},
    MalformedCase{"v1_two_spaces_between", v1_line("192.0.2.1  192.0.2.2 1 2"), whole(v1_line("192.0.2.1  192.0.2.2 1 2")), "empty field"},
    MalformedCase{"v1_trailing_space", v1_line("192.0.2.1 192.0.2.2 1 2 "), whole(v1_line("192.0.2.1 192.0.2.2 1 2 ")), "extra field"},
    MalformedCase{"v1_missing_port", v1_line("192.0.2.1 192.0.2.2 1"), whole(v1_line("192.0.2.1 192.0.2.2 1")), "missing field"},
    MalformedCase{"v1_no_fields", "PROXY TCP4 \r\n", 13, "empty field"},
    MalformedCase{"v1_extra_field", v1_line("192.0.2.1 192.0.2.2 1 2 3"), whole(v1_line("192.0.2.1 192.0.2.2 1 2 3")), "extra field"},
    MalformedCase{"v2_signature_zero_byte_differs", with_byte(v2(0x21, 0x11, tcp4_block), 4, 0x01), 5, "not a PROXY"},
    MalformedCase{"v2_signature_last_byte_differs", with_byte(v2(0x21, 0x11, tcp4_block), 11, 0x0D), 12, "not a PROXY"},
    MalformedCase{"v2_version_1", v2(0x11, 0x11, tcp4_block), 13, "another version"},
    MalformedCase{"v2_version_3", v2(0x31, 0x11, tcp4_block), 13, "another version"},
    MalformedCase{"v2_command_2", v2(0x22, 0x11, tcp4_block), 13, "unknown command"},
    MalformedCase{"v2_command_15", v2(0x2F, 0x00, ""), 13, "unknown command"},
    MalformedCase{"v2_family_4", v2(0x21, 0x41, tcp4_block), 14, "unknown address family"},
    MalformedCase{"v2_transport_3", v2(0x21, 0x13, tcp4_block), 14, "unknown transport"},
    MalformedCase{"v2_length_past_the_bound", v2(0x21, 0x11, tcp4_block + tlv(0x04, std::string(506, 'n'))), 16,
                  "longer than 536"},
    MalformedCase{"v2_length_65535", v2_signature() + bytes({0x21, 0x11, 0xFF, 0xFF}) + tcp4_block, 16, "longer than 536"},
    MalformedCase{"v2_tcp4_block_too_short", v2(0x21, 0x11, tcp4_block.substr(0, 11)), 16, "address block too short"},
    MalformedCase{"v2_tcp6_block_too_short", v2(0x21, 0x21, tcp4_block), 16, "address block too short"},
    MalformedCase{"v2_unix_block_too_short", v2(0x21, 0x31, std::string(215, 'a')), 16, "address block too short"},
    MalformedCase{"v2_udp4_block_too_short", v2(0x21, 0x12, ""), 16, "address block too short"},
    MalformedCase{"v2_tlv_header_cut", v2(0x21, 0x11, tcp4_block + bytes({0x04, 0x00})), 30, "TLV cut short"},
    MalformedCase{"v2_tlv_value_cut", v2(0x21, 0x11, tcp4_block + tlv(0x01, "h2").substr(0, 4)), 32, "TLV cut short"},
    MalformedCase{"v2_tlv_longer_than_header", v2(0x21, 0x11, tcp4_block + bytes({0x01, 0x00, 0x09}) + "h2"), 33, "TLV cut short"},
    MalformedCase{"v2_crc32c_wrong_size", v2(0x21, 0x11, tcp4_block + tlv(0x03, "abc")), 34, "bad CRC32C"},
    MalformedCase{"v2_crc32c_mismatch_in_address", with_byte(haproxy_crc4, 19, 0x02), 84, "CRC32C mismatch"},
    MalformedCase{"v2_crc32c_mismatch_in_checksum", with_byte(haproxy_crc6, 58, 0x2b), 156, "CRC32C mismatch"},
    MalformedCase{"v2_crc32c_mismatch_in_tlv", with_byte(haproxy_crc6, 155, 0x39), 156, "CRC32C mismatch"}),
    [](const testing::TestParamInfo<MalformedCase> &p) { return p.param.name; });

// What is asked for before the first byte shows the version is no more
// than the shortest header of either: a caller may read it at once.
TEST(ProxyHeader, FirstReadFitsTheShortestHeader)
{
    proxy_header r = parse("");
    EXPECT_EQ(r.status, proxy_status::need_more);
    // 15 bytes, one less than the smallest version 2 header (v2_local, 16). Asking for more could
    // take a byte of the message behind an UNKNOWN line; the test also fails if less is asked for,
    // which would cost the caller extra reads.
    EXPECT_EQ(r.needed, std::string("PROXY UNKNOWN\r\n").size());
}

}  // namespace
