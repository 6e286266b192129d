// Refused command lines of the server and the client, in one table: the
// arguments, and the one message, the stream it goes to and the exit
// status. Nothing else is written, the server listens nowhere, and a
// connection given to "server -i" gets nothing.
#include "info.h"
#include "net.h"

#include <gtest/gtest.h>

using namespace greeting_test;

namespace {

// The same string is launched as argv[0] and opens the expected messages, so the two agree
// wherever the programs were built. It has to stay above the other constants: globals in one file
// are initialised from top to bottom, and server_usage_lines is built from it.
const std::string server_path = SERVER_PATH;
const std::string client_path = CLIENT_PATH;

// The stream that carries the message. Usage lines are expected on stdout and complaints about a
// particular value on stderr, so a row has to say which.
enum class On {
    out,
    err
};

// An aggregate filled by position, so the order of the fields is part of every row below. The
// fields with defaults come last, which lets most rows stop after the message.
struct RefusedCase {
    // Becomes part of the GoogleTest name through the lambda at the end of the table, so it must
    // be unique and made of letters, digits and underscores.
    const char *name;
    // The program and its arguments; "PORT" stands for a port on which
    // nothing listens.
    std::vector<std::string> argv;
    // The other stream must stay empty, which the test checks as well.
    On on;
    std::string message;
    // stdin is a connection, accepted here, as a super-server passes it.
    bool connection_on_stdin = false;
    // No row gives a value of its own, so a usage line on stdout is held to 255 just as a
    // complaint on stderr is.
    int status = 255;
};

// GoogleTest finds this by its name when it describes a parameter. Without it a failing case would
// be shown as the raw bytes of the structure.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

// The server's and the client's complaints, each one line.
std::string server_says(const std::string &complaint) { return server_path + ": " + complaint + "\n"; }

// Expected wherever the shape of the command line is wrong and not one value in it: too few or too
// many arguments, an unknown option, an option after PORT, or options with no PORT behind them.
const std::string server_usage_lines = server_usage(server_path) + "\n";

// Shared by both programs, which word this complaint alike, so the caller passes the path that
// opens it. The value must come back exactly as typed: an empty one shows as '' and "%s%n" stays
// unexpanded, which would fail if the program used it as a format.
std::string invalid_port(const std::string &program, const std::string &value)
{
    return program + ": invalid port '" + value + "': expected a number from 1 to 65535\n";
}

// -c and -s.
const std::string total_range = "a number from 1 to 65535";
// Starts at 0 where the total starts at 1, so "-s 0" is a valid limit. The row that gives "-s 0
// -h" relies on this: it gets the usage lines for the misplaced -h and no complaint about the 0.
const std::string source_range = "a number from 0 to 65535";

// invalid("-c", "0", total_range) gives the server's path, then ": invalid -c value '0': expected
// a number from 1 to 65535" and a line feed.
std::string invalid(const std::string &option, const std::string &value, const std::string &range)
{
    return server_says("invalid " + option + " value '" + value + "': expected " + range);
}

// For an option that is the last word of the command line, with nothing after it to take. An empty
// string after it does count as a value and gets the message of invalid() instead.
std::string needs_value(const std::string &option, const std::string &range)
{
    return server_says("option " + option + " needs a value: " + range);
}

// -b: addresses that no socket can ever be bound to, whatever the
// interfaces, and what is no address at all.
std::string invalid_address(const std::string &value, const std::string &why)
{
    // The quote opened before the value is not closed here. Each reason passed as why has to begin
    // with "': ", as in "': given twice"; without that the expected text would run the value and
    // the reason together.
    return server_says("invalid -b value '" + value + why);
}

std::string mapped(const std::string &ipv4)
{
    return "': an IPv4-mapped IPv6 address cannot be bound; write the IPv4 address: -b " + ipv4;
}

// The /10 fixes only the first ten bits, so the range runs from fe80 to febf in the first group.
// That is why the table tries febf:ffff::1 beside fe80::1: a check for the text "fe80" alone would
// let it through.
const std::string link_local =
    "': a link-local address (fe80::/10) needs an interface, which -b cannot name; write -b :: to listen "
    "on every IPv6 address, link-local ones included";

// Also the answer to forms other tools accept: the short "127.1", an address in brackets, and one
// with a port behind it.
const std::string not_an_address =
    "': expected an IPv4 address such as 127.0.0.1 or an IPv6 address such as ::1 (host names are "
    "not accepted)";

const std::string any_covers = "': the any-address of its family (0.0.0.0 or ::) already covers it";

// The server with the option given count times, for the addresses stem1,
// stem2, ..., then PORT.
std::vector<std::string> repeated(const std::string &option, const std::string &stem, int count)
{
    std::vector<std::string> argv = {server_path};
    for (int i = 1; i <= count; ++i) {
        argv.push_back(option);
        argv.push_back(stem + std::to_string(i));
    }
    // The placeholder, which the test replaces by a real port number. With it the command line is
    // complete, and the number of addresses is the one thing left to refuse.
    argv.emplace_back("PORT");
    return argv;
}

// -p: the balancers' networks.
std::string invalid_balancer(const std::string &value, const std::string &why)
{
    // Unlike invalid_address, this closes the quote and adds the colon itself, so the reasons for
    // -p are plain text without "': " in front.
    return server_says("invalid -p value '" + value + "': " + why);
}

// Expected whenever the part before the slash is no address, whatever the prefix is like: "/24"
// has nothing there, and sixty digits before "/8" are longer than an address can be.
const std::string not_a_network = "expected an IPv4 or IPv6 address, such as 192.0.2.10 or 2001:db8::7, and an "
                                  "optional /PREFIX (host names are not accepted)";
// The family of the address selects this text or the next one. It covers more than numbers out of
// range: an empty prefix, a leading zero as in /024, and a second slash as in /24/8 are refused
// with the same words.
const std::string ipv4_prefix = "the prefix must be a number from 0 to 32";
const std::string ipv6_prefix = "the prefix must be a number from 0 to 128";
const std::string past_prefix = "the address has bits set past its prefix";

// -i: options that concern listening, and PORT, have no meaning with it.
std::string cannot_use(const std::string &option)
{
    // The position of -i does not matter: "-i -b ::1" and "-b ::1 -i" get the same answer. With
    // several such options the first one given is named, so "-i -r -c 5 80" complains of -r and
    // mentions neither -c nor the port.
    return server_says(option +
                       " cannot be used with -i, which serves the one connection on standard input; set it "
                       "where the connections are accepted");
}

const std::string no_port = server_says("-i takes no PORT: the connection is already open on standard input");

// The client.
const std::string client_usage_line = client_usage(client_path) + "\n";

// One wording for both families. An address with a zone, such as fe80::1%lo, belongs here too,
// although its part before the percent sign is a valid address.
std::string invalid_ip(const std::string &value)
{
    return client_path + ": invalid address '" + value +
           "': expected an IPv4 dotted quad such as 127.0.0.1 or an IPv6 address such as ::1 (host names are "
           "not accepted)\n";
}

// Puts the program in front as argv[0], so rows list just the arguments. An empty list gives the
// program run with none. The parameter is a copy, which makes changing it in place harmless to the
// caller.
std::vector<std::string> server(std::vector<std::string> args)
{
    args.insert(args.begin(), server_path);
    return args;
}

std::vector<std::string> client(std::vector<std::string> args)
{
    args.insert(args.begin(), client_path);
    return args;
}

class Refused : public testing::TestWithParam<RefusedCase> {};

// Each row runs its program once, to its end, and then checks everything it could have left
// behind: the status, both streams in full, the port and, where there is one, the connection on
// stdin.
TEST_P(Refused, WithItsMessageOnItsStreamAndItsStatus)
{
    const RefusedCase &c = GetParam();
    // Chosen anew for each row, and also for rows without the placeholder, because the check for a
    // listener below needs a port number in any case.
    const std::uint16_t port = unused_port();
    Launch launch;
    // Only an argument that is exactly "PORT" is replaced. Literal values such as "80x" or "65536"
    // go to the program untouched.
    for (const auto &a : c.argv)
        launch.argv.push_back(a == "PORT" ? std::to_string(port) : a);
    // Declared outside the if so that both ends stay open until the test ends. launch.in_fd is
    // just the number of the descriptor; the object here still owns it, and if it were destroyed
    // before the launch the number would refer to nothing.
    AcceptedConnection connection;
    if (c.connection_on_stdin) {
        connection = accepted_connection("127.0.0.1");
        // ASSERT, because without a valid descriptor the program would be started on something
        // other than a connection and the later checks would mean nothing.
        ASSERT_TRUE(connection.accepted.valid());
        launch.in = Stream::given;
        launch.in_fd = connection.accepted.get();
    }
    // Returns once the program has ended. A server that wrongly accepted its arguments would go on
    // listening instead, so a row can also fail here by not coming to an end.
    Finished run = run_to_end(launch);
    EXPECT_EQ(exit_code(run.status), c.status);
    // The whole stream is compared, not searched, so a second line after the right message fails
    // the row too. The stream the row does not name is compared with the empty string.
    EXPECT_EQ(run.out, c.on == On::out ? c.message : "");
    EXPECT_EQ(run.err, c.on == On::err ? c.message : "");
    // Catches a server that complains but leaves a listener behind, for instance in a child
    // process. For rows without the placeholder this port was not on the command line, so there
    // the check says little.
    EXPECT_FALSE(is_listening(port));
    if (c.connection_on_stdin) {
        // Refused before anything reached the connection.
        connection.accepted.reset();
        // End of file reaches the client only when every descriptor of the accepted socket is
        // closed. The program's copy went when it exited and the test's own has just been closed;
        // with that one open, the read would wait for its limit of 10 seconds. An empty result
        // means that not even a greeting was sent.
        EXPECT_EQ(read_until_eof(connection.client.get(), 10s), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, Refused,
    testing::Values(
        // The server's PORT and the count of its arguments.
        RefusedCase{"server_no_argument", server({}), On::out, server_usage_lines},
        RefusedCase{"server_two_arguments", server({"8080", "8081"}), On::out, server_usage_lines},
        RefusedCase{"server_three_arguments", server({"8080", "x", "y"}), On::out, server_usage_lines},
        RefusedCase{"server_port_letters", server({"abc"}), On::err, invalid_port(server_path, "abc")},
        RefusedCase{"server_port_trailing_letter", server({"80x"}), On::err, invalid_port(server_path, "80x")},
        RefusedCase{"server_port_empty", server({""}), On::err, invalid_port(server_path, "")},
        RefusedCase{"server_port_zero", server({"0"}), On::err, invalid_port(server_path, "0")},
        RefusedCase{"server_port_too_large", server({"65536"}), On::err, invalid_port(server_path, "65536")},
        // A leading minus makes an option of it, unknown; after "--" it is
        // the port.
        RefusedCase{"server_port_negative", server({"-1"}), On::out, server_usage_lines},
        RefusedCase{"server_port_negative_after_double_dash", server({"--", "-1"}), On::err,
                    invalid_port(server_path, "-1")},
        RefusedCase{"server_port_plus_sign", server({"+80"}), On::err, invalid_port(server_path, "+80")},
        RefusedCase{"server_port_leading_blank", server({" 80"}), On::err, invalid_port(server_path, " 80")},
        RefusedCase{"server_port_percent_sign", server({"%s%n"}), On::err, invalid_port(server_path, "%s%n")},
        // --help, -h and --version count only as the whole first argument.
        RefusedCase{"server_help_with_a_suffix", server({"--helpx"}), On::out, server_usage_lines},
        RefusedCase{"server_help_after_an_option", server({"-c", "5", "--help"}), On::out, server_usage_lines},
        RefusedCase{"server_h_after_an_option", server({"-s", "0", "-h"}), On::out, server_usage_lines},
        RefusedCase{"server_version_after_the_port", server({"8080", "--version"}), On::out, server_usage_lines},
        // The limits, -c and -s, and options out of place.
        RefusedCase{"server_total_zero", server({"-c", "0", "PORT"}), On::err, invalid("-c", "0", total_range)},
        RefusedCase{"server_total_letters", server({"-c", "abc", "PORT"}), On::err,
                    invalid("-c", "abc", total_range)},
        RefusedCase{"server_total_empty", server({"-c", "", "PORT"}), On::err, invalid("-c", "", total_range)},
        RefusedCase{"server_total_beyond_long", server({"-c", "99999999999", "PORT"}), On::err,
                    invalid("-c", "99999999999", total_range)},
        RefusedCase{"server_total_65536", server({"-c", "65536", "PORT"}), On::err,
                    invalid("-c", "65536", total_range)},
        RefusedCase{"server_total_without_value", server({"-c"}), On::err, needs_value("-c", total_range)},
        RefusedCase{"server_source_negative", server({"-s", "-1", "PORT"}), On::err,
                    invalid("-s", "-1", source_range)},
        RefusedCase{"server_source_65536", server({"-s", "65536", "PORT"}), On::err,
                    invalid("-s", "65536", source_range)},
        RefusedCase{"server_source_70000", server({"-s", "70000", "PORT"}), On::err,
                    invalid("-s", "70000", source_range)},
        RefusedCase{"server_source_without_value", server({"-s"}), On::err, needs_value("-s", source_range)},
        RefusedCase{"server_unknown_option", server({"-x", "PORT"}), On::out, server_usage_lines},
        RefusedCase{"server_options_after_port", server({"PORT", "-c", "5"}), On::out, server_usage_lines},
        RefusedCase{"server_option_without_port", server({"-c", "5"}), On::out, server_usage_lines},
        // The addresses, -b.
        RefusedCase{"server_address_host_name", server({"-b", "localhost", "PORT"}), On::err,
                    invalid_address("localhost", not_an_address)},
        RefusedCase{"server_address_three_part_ipv4", server({"-b", "127.1", "PORT"}), On::err,
                    invalid_address("127.1", not_an_address)},
        RefusedCase{"server_address_ipv6_in_brackets", server({"-b", "[::1]", "PORT"}), On::err,
                    invalid_address("[::1]", not_an_address)},
        RefusedCase{"server_address_with_port", server({"-b", "127.0.0.1:80", "PORT"}), On::err,
                    invalid_address("127.0.0.1:80", not_an_address)},
        RefusedCase{"server_address_empty", server({"-b", "", "PORT"}), On::err, invalid_address("", not_an_address)},
        RefusedCase{"server_address_no_value", server({"-b"}), On::err,
                    server_says("option -b needs a value: an IPv4 or IPv6 address")},
        RefusedCase{"server_address_given_twice", server({"-b", "::1", "-b", "::1", "PORT"}), On::err,
                    invalid_address("::1", "': given twice")},
        RefusedCase{"server_address_covered_by_ipv4_any", server({"-b", "0.0.0.0", "-b", "127.0.0.1", "PORT"}),
                    On::err, invalid_address("127.0.0.1", any_covers)},
        RefusedCase{"server_address_covered_by_ipv6_any", server({"-b", "::1", "-b", "::", "PORT"}), On::err,
                    invalid_address("::", any_covers)},
        RefusedCase{"server_address_nine_addresses", repeated("-b", "127.0.0.", 9), On::err,
                    invalid_address("127.0.0.9", "': at most 8 addresses can be given")},
        RefusedCase{"server_address_mapped_loopback", server({"-b", "::ffff:127.0.0.1", "PORT"}), On::err,
                    invalid_address("::ffff:127.0.0.1", mapped("127.0.0.1"))},
        RefusedCase{"server_address_mapped_any", server({"-b", "::ffff:0.0.0.0", "PORT"}), On::err,
                    invalid_address("::ffff:0.0.0.0", mapped("0.0.0.0"))},
        RefusedCase{"server_address_mapped_in_hex_groups", server({"-b", "0:0:0:0:0:FFFF:C000:0201", "PORT"}),
                    On::err, invalid_address("0:0:0:0:0:FFFF:C000:0201", mapped("192.0.2.1"))},
        // The same address twice, in two spellings: the mapped one is caught
        // whichever comes first.
        RefusedCase{"server_address_mapped_then_ipv4", server({"-b", "::ffff:127.0.0.1", "-b", "127.0.0.1", "PORT"}),
                    On::err, invalid_address("::ffff:127.0.0.1", mapped("127.0.0.1"))},
        RefusedCase{"server_address_ipv4_then_mapped", server({"-b", "127.0.0.1", "-b", "::ffff:127.0.0.1", "PORT"}),
                    On::err, invalid_address("::ffff:127.0.0.1", mapped("127.0.0.1"))},
        RefusedCase{"server_address_link_local", server({"-b", "fe80::1", "PORT"}), On::err,
                    invalid_address("fe80::1", link_local)},
        RefusedCase{"server_address_link_local_top_of_range", server({"-b", "febf:ffff::1", "PORT"}), On::err,
                    invalid_address("febf:ffff::1", link_local)},
        RefusedCase{"server_address_link_local_beside_loopback", server({"-b", "::1", "-b", "fe80::abcd", "PORT"}),
                    On::err, invalid_address("fe80::abcd", link_local)},
        // The trusted balancers, -p.
        RefusedCase{"server_balancer_host_name", server({"-p", "localhost", "PORT"}), On::err,
                    invalid_balancer("localhost", not_a_network)},
        RefusedCase{"server_balancer_empty", server({"-p", "", "PORT"}), On::err, invalid_balancer("", not_a_network)},
        RefusedCase{"server_balancer_in_brackets", server({"-p", "[::1]", "PORT"}), On::err,
                    invalid_balancer("[::1]", not_a_network)},
        RefusedCase{"server_balancer_with_port", server({"-p", "127.0.0.1:80", "PORT"}), On::err,
                    invalid_balancer("127.0.0.1:80", not_a_network)},
        RefusedCase{"server_balancer_only_a_prefix", server({"-p", "/24", "PORT"}), On::err,
                    invalid_balancer("/24", not_a_network)},
        RefusedCase{"server_balancer_longer_than_any_address", server({"-p", std::string(60, '1') + "/8", "PORT"}),
                    On::err, invalid_balancer(std::string(60, '1') + "/8", not_a_network)},
        RefusedCase{"server_balancer_prefix_33", server({"-p", "192.0.2.0/33", "PORT"}), On::err,
                    invalid_balancer("192.0.2.0/33", ipv4_prefix)},
        RefusedCase{"server_balancer_prefix_129", server({"-p", "2001:db8::/129", "PORT"}), On::err,
                    invalid_balancer("2001:db8::/129", ipv6_prefix)},
        RefusedCase{"server_balancer_prefix_empty", server({"-p", "192.0.2.0/", "PORT"}), On::err,
                    invalid_balancer("192.0.2.0/", ipv4_prefix)},
        RefusedCase{"server_balancer_prefix_leading_zero", server({"-p", "192.0.2.0/024", "PORT"}), On::err,
                    invalid_balancer("192.0.2.0/024", ipv4_prefix)},
        RefusedCase{"server_balancer_prefix_sign", server({"-p", "2001:db8::/+64", "PORT"}), On::err,
                    invalid_balancer("2001:db8::/+64", ipv6_prefix)},
        RefusedCase{"server_balancer_prefix_twice", server({"-p", "192.0.2.0/24/8", "PORT"}), On::err,
                    invalid_balancer("192.0.2.0/24/8", ipv4_prefix)},
        RefusedCase{"server_balancer_prefix_beyond_long", server({"-p", "::/99999999999999999999", "PORT"}), On::err,
                    invalid_balancer("::/99999999999999999999", ipv6_prefix)},
        RefusedCase{"server_balancer_bits_past_ipv4_prefix", server({"-p", "192.0.2.1/24", "PORT"}), On::err,
                    invalid_balancer("192.0.2.1/24", past_prefix)},
        RefusedCase{"server_balancer_bits_past_ipv6_prefix", server({"-p", "2001:db8::1/64", "PORT"}), On::err,
                    invalid_balancer("2001:db8::1/64", past_prefix)},
        RefusedCase{"server_balancer_bits_past_prefix_0", server({"-p", "0.0.0.1/0", "PORT"}), On::err,
                    invalid_balancer("0.0.0.1/0", past_prefix)},
        RefusedCase{"server_balancer_mapped", server({"-p", "::ffff:192.0.2.1", "PORT"}), On::err,
                    invalid_balancer("::ffff:192.0.2.1",
                                     "an IPv4-mapped IPv6 address never comes as a peer; write the IPv4 address")},
        RefusedCase{"server_balancer_given_twice", server({"-p", "192.0.2.1", "-p", "192.0.2.1", "PORT"}), On::err,
                    invalid_balancer("192.0.2.1", "given twice")},
        RefusedCase{"server_balancer_twice_in_two_spellings", server({"-p", "2001:db8::/64", "-p", "2001:DB8:0::/64", "PORT"}),
                    On::err, invalid_balancer("2001:DB8:0::/64", "given twice")},
        RefusedCase{"server_balancer_one_address_as_a_32", server({"-p", "192.0.2.1/32", "-p", "192.0.2.1", "PORT"}),
                    On::err, invalid_balancer("192.0.2.1", "given twice")},
        RefusedCase{"server_balancer_seventeen", repeated("-p", "192.0.2.", 17), On::err,
                    invalid_balancer("192.0.2.17", "at most 16 networks can be given")},
        RefusedCase{"server_balancer_no_value", server({"-p"}), On::err,
                    server_says("option -p needs a value: an IPv4 or IPv6 address, with an optional /PREFIX")},
        RefusedCase{"server_balancer_with_inetd_and_port", server({"-i", "-p", "127.0.0.1", "8080"}), On::err, no_port,
                    true},
        RefusedCase{"server_balancer_wrong_with_inetd", server({"-i", "-p", "127.0.0.1/33"}), On::err,
                    invalid_balancer("127.0.0.1/33", ipv4_prefix), true},
        // -i with PORT or an option of listening, a connection on stdin.
        RefusedCase{"server_inetd_port", server({"-i", "8080"}), On::err, no_port, true},
        RefusedCase{"server_inetd_port_with_log", server({"-v", "-i", "8080"}), On::err, no_port, true},
        RefusedCase{"server_inetd_address", server({"-i", "-b", "::1"}), On::err, cannot_use("-b"), true},
        RefusedCase{"server_inetd_address_first", server({"-b", "::1", "-i"}), On::err, cannot_use("-b"), true},
        RefusedCase{"server_inetd_total_limit", server({"-i", "-c", "5"}), On::err, cannot_use("-c"), true},
        RefusedCase{"server_inetd_source_limit", server({"-s", "1", "-i"}), On::err, cannot_use("-s"), true},
        RefusedCase{"server_inetd_reuse", server({"-i", "-r"}), On::err, cannot_use("-r"), true},
        RefusedCase{"server_inetd_first_of_several", server({"-i", "-r", "-c", "5", "80"}), On::err,
                    cannot_use("-r"), true},
        // The client: the count of its arguments, its PORT and IP, and a
        // port where nothing listens.
        RefusedCase{"client_no_arguments", client({}), On::out, client_usage_line},
        RefusedCase{"client_one_argument", client({"127.0.0.1"}), On::out, client_usage_line},
        RefusedCase{"client_two_arguments", client({"127.0.0.1", "80"}), On::out, client_usage_line},
        RefusedCase{"client_four_arguments", client({"127.0.0.1", "80", "a", "b"}), On::out, client_usage_line},
        RefusedCase{"client_port_letters", client({"127.0.0.1", "abc", "x"}), On::err,
                    invalid_port(client_path, "abc")},
        RefusedCase{"client_port_trailing_letter", client({"127.0.0.1", "80x", "x"}), On::err,
                    invalid_port(client_path, "80x")},
        RefusedCase{"client_port_zero", client({"127.0.0.1", "0", "x"}), On::err, invalid_port(client_path, "0")},
        RefusedCase{"client_port_too_large", client({"127.0.0.1", "65536", "x"}), On::err,
                    invalid_port(client_path, "65536")},
        RefusedCase{"client_port_negative", client({"127.0.0.1", "-1", "x"}), On::err,
                    invalid_port(client_path, "-1")},
        RefusedCase{"client_port_empty", client({"127.0.0.1", "", "x"}), On::err, invalid_port(client_path, "")},
        RefusedCase{"client_ip_host_name", client({"localhost", "80", "x"}), On::err, invalid_ip("localhost")},
        RefusedCase{"client_ip_three_parts", client({"1.2.3", "80", "x"}), On::err, invalid_ip("1.2.3")},
        RefusedCase{"client_ip_five_parts", client({"1.2.3.4.5", "80", "x"}), On::err, invalid_ip("1.2.3.4.5")},
        RefusedCase{"client_ip_part_too_large", client({"300.1.1.1", "80", "x"}), On::err, invalid_ip("300.1.1.1")},
        RefusedCase{"client_ip_empty", client({"", "80", "x"}), On::err, invalid_ip("")},
        RefusedCase{"client_ipv6_in_brackets", client({"[::1]", "80", "x"}), On::err, invalid_ip("[::1]")},
        RefusedCase{"client_ipv6_with_a_zone", client({"fe80::1%lo", "80", "x"}), On::err, invalid_ip("fe80::1%lo")},
        RefusedCase{"client_ipv6_too_many_groups", client({"1:2:3:4:5:6:7:8:9", "80", "x"}), On::err,
                    invalid_ip("1:2:3:4:5:6:7:8:9")},
        RefusedCase{"client_nothing_listening", client({"127.0.0.1", "PORT", "x"}), On::err,
                    "connect: Connection refused\n"},
        // --help, -h and --version count only as the whole first argument.
        RefusedCase{"client_help_with_a_suffix", client({"--helpx"}), On::out, client_usage_line},
        RefusedCase{"client_help_as_the_second_argument", client({"127.0.0.1", "--help"}), On::out,
                    client_usage_line},
        RefusedCase{"client_help_with_a_suffix_as_ip", client({"--helpx", "80", "x"}), On::err,
                    invalid_ip("--helpx")}),
    [](const testing::TestParamInfo<RefusedCase> &p) { return std::string(p.param.name); });

}  // namespace
