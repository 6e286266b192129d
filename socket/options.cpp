#include "options.h"

#include "endpoint.h"
#include "journal.h"
#include "report.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct limit_option {
    char letter;
    unsigned long min;
    unsigned long max;
};

constexpr limit_option total_option = {'c', 1, 65535};
constexpr limit_option source_option = {'s', 0, 65535};

// The synopsis: the first line of the help, and the whole answer to a
// command line that does not fit it. mark starts each line: the journal's
// mark of an error for that answer, "" for the help.
void print_usage(const char *mark)
{
    const char *program = program_name();
    printf("%sUsage: %s [-b ADDRESS]... [-c MAX] [-s MAX_PER_SOURCE] [-p ADDRESS[/PREFIX]]... [-r] [-v] PORT\n"
           "%s       %s -i [-p ADDRESS[/PREFIX]]... [-v]\n",
           mark, program, mark, program);
}

// One line per option and argument, after the usage line of --help.
const char *const help_lines[] = {
    "  -b ADDRESS           listen on this IPv4 or IPv6 address only, up to 8 times (default 0.0.0.0)",
    "  -c MAX               handler processes alive at once, 1 to 65535 (default 512)",
    "  -s MAX_PER_SOURCE    of those, per IPv4 address or IPv6 /64: 0 (no limit) to 65535 (default 32)",
    "  -p ADDRESS[/PREFIX]  trust the PROXY headers of the balancers there, up to 16 times (default: nobody's)",
    "  -r                   set SO_REUSEADDR on the sockets bound here, so that a restart is not refused",
    "  -v                   write one line per connection on stderr when its handler ends",
    "  -i                   serve the one connection open on standard input and output (inetd), then exit",
    "  PORT                 the TCP port to listen on, 1 to 65535",
    "  -h, --help           print this help and exit",
    "  --version            print the version and exit",
};

[[noreturn]] void usage_exit()
{
    print_usage(journal_mark(STDOUT_FILENO, LOG_ERR));
    exit(-1);
}

// Ends a --help or --version run: status 0 once what was printed has reached
// standard output, else a complaint on stderr and status -1.
[[noreturn]] void printed_exit()
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        complain("cannot write standard output: %s", strerror(errno));
        exit(-1);
    }
    exit(0);
}

// --help, -h and --version, recognised only as the whole first argument.
void answer_help_or_version(int argc, char *argv[])
{
    if (argc < 2)
        return;
    const char *first = argv[1];
    if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0) {
        print_usage("");
        for (const char *line : help_lines)
            printf("%s\n", line);
        printed_exit();
    }
    if (strcmp(first, "--version") == 0) {
        // The program's own name, whatever path it was started under.
        printf("server (greeting) %s\n", GREETING_VERSION);
        printed_exit();
    }
}

// The value of one limit option, or a complaint in the shape of the PORT one
// and status -1.
unsigned limit_or_exit(const limit_option &option, const char *text)
{
    unsigned long value = 0;
    if (!parse_whole_number(text, option.min, option.max, &value)) {
        complain("invalid -%c value '%s': expected a number from %lu to %lu",
                 option.letter, text, option.min, option.max);
        exit(-1);
    }
    return static_cast<unsigned>(value);
}

[[noreturn]] void missing_value_exit(const limit_option &option)
{
    complain("option -%c needs a value: a number from %lu to %lu", option.letter,
             option.min, option.max);
    exit(-1);
}

[[noreturn]] void refuse_address(const char *text, const char *why)
{
    complain("invalid -b value '%s': %s", text, why);
    exit(-1);
}

// Refuses an address that no socket can ever be bound to, whatever the
// machine's interfaces: an IPv4-mapped IPv6 address (an IPv6 socket takes
// IPv4 peers only through ::), and a link-local one (it needs an interface,
// which -b cannot name).
void refuse_unbindable(const char *text, const ip_endpoint &endpoint)
{
    if (endpoint.address.ss_family != AF_INET6)
        return;
    sockaddr_in6 v6;
    memcpy(&v6, &endpoint.address, sizeof v6);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        char v4[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], v4, sizeof v4);
        char why[160];
        snprintf(why, sizeof why, "an IPv4-mapped IPv6 address cannot be bound; write the IPv4 address: -b %s",
                 v4);
        refuse_address(text, why);
    }
    if (IN6_IS_ADDR_LINKLOCAL(&v6.sin6_addr))
        refuse_address(text,
                       "a link-local address (fe80::/10) needs an interface, which -b cannot name; "
                       "write -b :: to listen on every IPv6 address, link-local ones included");
}

bool same_address(const ip_endpoint &a, const ip_endpoint &b)
{
    return a.length == b.length && memcmp(&a.address, &b.address, a.length) == 0;
}

// Adds one -b address, or a complaint in the shape of the other option
// errors and status -1.
void add_address_or_exit(const char *text, server_options *options)
{
    ip_endpoint endpoint;
    if (!parse_ip_endpoint(text, 0, &endpoint))
        refuse_address(text, "expected an IPv4 address such as 127.0.0.1 or an IPv6 address "
                             "such as ::1 (host names are not accepted)");
    refuse_unbindable(text, endpoint);
    if (options->address_count == max_listen_addresses)
        refuse_address(text, "at most 8 addresses can be given");
    for (unsigned i = 0; i < options->address_count; ++i) {
        const ip_endpoint &other = options->addresses[i];
        if (same_address(other, endpoint))
            refuse_address(text, "given twice");
        // 0.0.0.0 takes every IPv4 address already, and :: every IPv6
        // one: a second socket would only meet "Address already in use".
        if (other.address.ss_family == endpoint.address.ss_family &&
            (is_any_address(other) || is_any_address(endpoint)))
            refuse_address(text,
                           "the any-address of its family (0.0.0.0 or ::) already covers it");
    }
    options->addresses[options->address_count++] = endpoint;
}

// Adds one -p network, or a complaint in the shape of the other option
// errors and status -1.
void add_balancer_or_exit(const char *text, balancer_set *set)
{
    balancer_network network;
    const char *why = parse_balancer_network(text, &network);
    if (why == nullptr && set->count == max_balancer_networks)
        why = "at most 16 networks can be given";
    for (unsigned i = 0; why == nullptr && i < set->count; ++i)
        if (same_network(set->networks[i], network))
            why = "given twice";
    if (why != nullptr) {
        complain("invalid -p value '%s': %s", text, why);
        exit(-1);
    }
    set->networks[set->count++] = network;
}

// With -i the connection is already open, so nothing that concerns
// listening has a meaning: a listener option or a PORT is refused with one
// line on stderr and status -1.
void refuse_with_inetd(char listener_option, int operands)
{
    if (listener_option != 0) {
        complain("-%c cannot be used with -i, which serves the one connection on standard input; "
                 "set it where the connections are accepted",
                 listener_option);
        exit(-1);
    }
    if (operands != 0) {
        complain("-i takes no PORT: the connection is already open on standard input");
        exit(-1);
    }
}

}  // namespace

server_options parse_options_or_exit(int argc, char *argv[])
{
    answer_help_or_version(argc, argv);
    server_options options;
    char first_listener_option = 0;  // the first of -b, -c, -s, -r given
    // "+": options end at the first operand, so "PORT -c 5" is a wrong
    // number of arguments rather than a reordered command line.
    // ":": getopt stays quiet and reports a missing value to us.
    int letter;
    while ((letter = getopt(argc, argv, "+:b:c:s:p:rvi")) != -1) {
        if (first_listener_option == 0 && strchr("bcsr", letter) != nullptr)
            first_listener_option = static_cast<char>(letter);
        switch (letter) {
        case 'b':
            add_address_or_exit(optarg, &options);
            break;
        case 'c':
            options.max_handlers = limit_or_exit(total_option, optarg);
            break;
        case 's':
            options.max_per_source = limit_or_exit(source_option, optarg);
            break;
        case 'p':
            add_balancer_or_exit(optarg, &options.balancers);
            break;
        case 'r':
            options.reuse_address = true;
            break;
        case 'v':
            options.log_connections = true;
            break;
        case 'i':
            options.inetd = true;
            break;
        case ':':
            if (optopt == 'b') {
                complain("option -b needs a value: an IPv4 or IPv6 address");
                exit(-1);
            }
            if (optopt == 'p') {
                complain("option -p needs a value: an IPv4 or IPv6 address, with an optional /PREFIX");
                exit(-1);
            }
            missing_value_exit(optopt == 'c' ? total_option : source_option);
        default:
            usage_exit();
        }
    }
    if (options.inetd) {
        refuse_with_inetd(first_listener_option, argc - optind);
        return options;
    }
    if (argc - optind != 1)
        usage_exit();
    options.port = port_or_exit(argv[optind]);
    for (unsigned i = 0; i < options.address_count; ++i)
        set_port(&options.addresses[i], options.port);
    return options;
}
