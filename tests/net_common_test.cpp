// The argument checks that both network programs rely on.
#include "endpoint.h"
#include "io.h"
#include "report.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

// A test name for an argument text, from letters, digits and underscores
// only: "80x" stays, dots become underscores ("127_0_0_1"), other
// characters are named ("blank_80", "minus_1"), and the empty text is
// "empty". With "Accepted" or "Refused" behind it, such as Port_80x_Refused.
std::string case_name(const char *kind, const std::string &text, bool accepted)
{
    // The underscore put here keeps name non-empty, so the back() calls below are valid even for
    // an empty text.
    std::string name = std::string(kind) + "_";
    if (text.empty())
        name += "empty";
    for (char ch : text) {
        // isalnum is undefined for negative values, which a plain char can hold, hence the cast.
        if (std::isalnum(static_cast<unsigned char>(ch)) != 0) {
            name += ch;
            continue;
        }
        // Separators are not doubled: in "127.0.0.-1" the last dot adds the underscore and the
        // minus sign adds only its word, giving Ip_127_0_0_minus_1_Refused.
        if (name.back() != '_')
            name += '_';
        if (ch == ' ')
            name += "blank_";
        else if (ch == '+')
            name += "plus_";
        else if (ch == '-')
            name += "minus_";
    }
    if (name.back() != '_')
        name += '_';
    return name + (accepted ? "Accepted" : "Refused");
}

// port is compared only in accepted rows; refused rows carry 0 as a filler.
struct PortCase {
    const char *text;
    bool accepted;
    std::uint16_t port;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PortCase. The quotes make blanks at either end visible.
void PrintTo(const PortCase &c, std::ostream *os) { *os << "'" << c.text << "'"; }

std::string port_case_name(const testing::TestParamInfo<PortCase> &p)
{
    return case_name("Port", p.param.text, p.param.accepted);
}

class ParsePort : public testing::TestWithParam<PortCase> {};

TEST_P(ParsePort, AcceptsOnlyDecimalOneTo65535)
{
    const PortCase &c = GetParam();
    std::uint16_t port = 0;
    EXPECT_EQ(parse_port(c.text, &port), c.accepted) << "'" << c.text << "'";
    if (c.accepted) {
        EXPECT_EQ(port, c.port);
    }
}

// 65536 would wrap to 0 in 16 bits, and 4294967376 is 2^32 + 80, which would pass as 80 if cut to
// 32 bits. Each text must yield a distinct test name, as " 80" and "80 " do by where "blank"
// lands.
INSTANTIATE_TEST_SUITE_P(Table, ParsePort, testing::Values(
    PortCase{"1", true, 1}, PortCase{"80", true, 80}, PortCase{"65535", true, 65535},
    PortCase{"0080", true, 80},
    PortCase{"", false, 0}, PortCase{"0", false, 0}, PortCase{"65536", false, 0},
    PortCase{"-1", false, 0}, PortCase{"+80", false, 0}, PortCase{" 80", false, 0},
    PortCase{"80 ", false, 0}, PortCase{"80x", false, 0}, PortCase{"abc", false, 0},
    PortCase{"0x50", false, 0}, PortCase{"4294967376", false, 0},
    PortCase{"99999999999999999999999", false, 0}),
    port_case_name);

struct AddressCase {
    const char *text;
    bool accepted;
};

void PrintTo(const AddressCase &c, std::ostream *os) { *os << "'" << c.text << "'"; }

std::string address_case_name(const testing::TestParamInfo<AddressCase> &p)
{
    return case_name("Ip", p.param.text, p.param.accepted);
}

class ParseIpv4 : public testing::TestWithParam<AddressCase> {};

TEST_P(ParseIpv4, AcceptsOnlyFullDottedQuads)
{
    const AddressCase &c = GetParam();
    in_addr addr{};
    // A mismatch ends the test here, so addr is formatted only after a successful parse.
    ASSERT_EQ(parse_ipv4(c.text, &addr), c.accepted) << "'" << c.text << "'";
    if (c.accepted) {
        char back[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr, back, sizeof back);
        // The round trip needs accepted rows written as inet_ntop prints them, without leading
        // zeros.
        EXPECT_STREQ(back, c.text);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseIpv4, testing::Values(
    AddressCase{"127.0.0.1", true}, AddressCase{"0.0.0.0", true},
    AddressCase{"255.255.255.255", true}, AddressCase{"10.1.2.3", true},
    AddressCase{"", false}, AddressCase{"localhost", false}, AddressCase{"1.2.3", false},
    AddressCase{"1.2.3.4.5", false}, AddressCase{"300.1.1.1", false},
    AddressCase{"0x7f.0.0.1", false}, AddressCase{" 127.0.0.1", false},
    AddressCase{"127.0.0.1 ", false}, AddressCase{"127.0.0.-1", false},
    AddressCase{"2130706433", false}),
    address_case_name);

TEST(MakeEndpoint, FillsFamilyPortAddressAndZeroesTheRest)
{
    in_addr addr{};
    addr.s_addr = htonl(0x7f000001);
    // The address goes in already in network order, the port in host order.
    sockaddr_in e = make_endpoint(addr, 8080);
    EXPECT_EQ(sizeof e, 16u);
    EXPECT_EQ(e.sin_family, AF_INET);
    EXPECT_EQ(ntohs(e.sin_port), 8080);
    EXPECT_EQ(e.sin_addr.s_addr, htonl(0x7f000001));
    for (unsigned char zero : e.sin_zero)
        EXPECT_EQ(zero, 0);
}

}  // namespace
