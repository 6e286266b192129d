// The server's command line: [-c MAX] [-s MAX_PER_SOURCE] PORT.
#ifndef GREETING_OPTIONS_H
#define GREETING_OPTIONS_H

#include <cstdint>

struct server_options {
    unsigned max_handlers = 512;   // handler processes alive at once
    unsigned max_per_source = 32;  // of those, for one peer address; 0: no limit
    std::uint16_t port = 0;
};

// Reads the command line, or ends the process with status -1: the usage
// line on stdout for an unknown option or a wrong number of arguments, a
// one-line complaint on stderr for a value out of range. A first argument of
// exactly "--help" or "-h" prints the usage line and one line per option and
// argument, "--version" the program's version; both end with status 0.
server_options parse_options_or_exit(int argc, char *argv[]);

#endif
