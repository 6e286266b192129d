#include "options.h"

#include "net_common.h"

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
// command line that does not fit it.
void print_usage(const char *program)
{
    printf("Usage: %s [-b ADDRESS] [-c MAX] [-s MAX_PER_SOURCE] PORT\n", program);
}

// One line per option and argument, after the usage line of --help.
const char *const help_lines[] = {
    "  -b ADDRESS         listen on this IPv4 or IPv6 address only, up to 8 times (default 0.0.0.0)",
    "  -c MAX             handler processes alive at once, 1 to 65535 (default 512)",
    "  -s MAX_PER_SOURCE  of those, per IPv4 address or IPv6 /64: 0 (no limit) to 65535 (default 32)",
    "  PORT               the TCP port to listen on, 1 to 65535",
    "  -h, --help         print this help and exit",
    "  --version          print the version and exit",
};

[[noreturn]] void usage_exit(const char *program)
{
    print_usage(program);
    exit(-1);
}

// Ends a --help or --version run: status 0 once what was printed has reached
// standard output, else a complaint on stderr and status -1.
[[noreturn]] void printed_exit(const char *program)
{
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "%s: cannot write standard output: %s\n", program, strerror(errno));
        exit(-1);
    }
    exit(0);
}

// --help, -h and --version, recognised only as the whole first argument.
void answer_help_or_version(int argc, char *argv[])
{
    if (argc < 2)
        return;
    const char *program = argv[0];
    const char *first = argv[1];
    if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0) {
        print_usage(program);
        for (const char *line : help_lines)
            printf("%s\n", line);
        printed_exit(program);
    }
    if (strcmp(first, "--version") == 0) {
        printf("%s (greeting) %s\n", program, GREETING_VERSION);
        printed_exit(program);
    }
}

// The value of one limit option, or a complaint in the shape of the PORT one
// and status -1.
unsigned limit_or_exit(const char *program, const limit_option &option, const char *text)
{
    unsigned long value = 0;
    if (!parse_whole_number(text, option.min, option.max, &value)) {
        fprintf(stderr, "%s: invalid -%c value '%s': expected a number from %lu to %lu\n", program,
                option.letter, text, option.min, option.max);
        exit(-1);
    }
    return static_cast<unsigned>(value);
}

[[noreturn]] void missing_value_exit(const char *program, const limit_option &option)
{
    fprintf(stderr, "%s: option -%c needs a value: a number from %lu to %lu\n", program, option.letter,
            option.min, option.max);
    exit(-1);
}

[[noreturn]] void refuse_address(const char *program, const char *text, const char *why)
{
    fprintf(stderr, "%s: invalid -b value '%s': %s\n", program, text, why);
    exit(-1);
}

bool same_address(const ip_endpoint &a, const ip_endpoint &b)
{
    return a.length == b.length && memcmp(&a.address, &b.address, a.length) == 0;
}

// Adds one -b address, or a complaint in the shape of the other option
// errors and status -1.
void add_address_or_exit(const char *program, const char *text, server_options *options)
{
    ip_endpoint endpoint;
    if (!parse_ip_endpoint(text, 0, &endpoint))
        refuse_address(program, text, "expected an IPv4 address such as 127.0.0.1 or an IPv6 address "
                                      "such as ::1 (host names are not accepted)");
    if (options->address_count == max_listen_addresses)
        refuse_address(program, text, "at most 8 addresses can be given");
    for (unsigned i = 0; i < options->address_count; ++i) {
        const ip_endpoint &other = options->addresses[i];
        if (same_address(other, endpoint))
            refuse_address(program, text, "given twice");
        // 0.0.0.0 takes every IPv4 address already, and :: every IPv6
        // one: a second socket would only meet "Address already in use".
        if (other.address.ss_family == endpoint.address.ss_family &&
            (is_any_address(other) || is_any_address(endpoint)))
            refuse_address(program, text,
                           "the any-address of its family (0.0.0.0 or ::) already covers it");
    }
    options->addresses[options->address_count++] = endpoint;
}

}  // namespace

server_options parse_options_or_exit(int argc, char *argv[])
{
    answer_help_or_version(argc, argv);
    server_options options;
    const char *program = argv[0];
    // "+": options end at the first operand, so "PORT -c 5" is a wrong
    // number of arguments rather than a reordered command line.
    // ":": getopt stays quiet and reports a missing value to us.
    int letter;
    while ((letter = getopt(argc, argv, "+:b:c:s:")) != -1) {
        switch (letter) {
        case 'b':
            add_address_or_exit(program, optarg, &options);
            break;
        case 'c':
            options.max_handlers = limit_or_exit(program, total_option, optarg);
            break;
        case 's':
            options.max_per_source = limit_or_exit(program, source_option, optarg);
            break;
        case ':':
            if (optopt == 'b') {
                fprintf(stderr, "%s: option -b needs a value: an IPv4 or IPv6 address\n", program);
                exit(-1);
            }
            missing_value_exit(program, optopt == 'c' ? total_option : source_option);
        default:
            usage_exit(program);
        }
    }
    if (argc - optind != 1)
        usage_exit(program);
    options.port = port_or_exit(program, argv[optind]);
    for (unsigned i = 0; i < options.address_count; ++i)
        set_port(&options.addresses[i], options.port);
    return options;
}
