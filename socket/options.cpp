#include "options.h"

#include "net_common.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct limit_option {
    char letter;
    unsigned long min;
    unsigned long max;
};

constexpr limit_option total_option = {'c', 1, 65535};
constexpr limit_option source_option = {'s', 0, 65535};

[[noreturn]] void usage_exit(const char *program)
{
    printf("Usage: %s [-c MAX] [-s MAX_PER_SOURCE] PORT\n", program);
    exit(-1);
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

}  // namespace

server_options parse_options_or_exit(int argc, char *argv[])
{
    server_options options;
    const char *program = argv[0];
    // "+": options end at the first operand, so "PORT -c 5" is a wrong
    // number of arguments rather than a reordered command line.
    // ":": getopt stays quiet and reports a missing value to us.
    int letter;
    while ((letter = getopt(argc, argv, "+:c:s:")) != -1) {
        switch (letter) {
        case 'c':
            options.max_handlers = limit_or_exit(program, total_option, optarg);
            break;
        case 's':
            options.max_per_source = limit_or_exit(program, source_option, optarg);
            break;
        case ':':
            missing_value_exit(program, optopt == 'c' ? total_option : source_option);
        default:
            usage_exit(program);
        }
    }
    if (argc - optind != 1)
        usage_exit(program);
    options.port = port_or_exit(program, argv[optind]);
    return options;
}
