// The answer of a program to --help, -h or --version as its first argument,
// and its usage lines, shared by the server's and the client's tests.
#ifndef GREETING_TEST_INFO_H
#define GREETING_TEST_INFO_H

#include <ostream>
#include <string>
#include <vector>

namespace greeting_test {

// The usage lines (without the last line feed) of the server and of the
// client, started as `program`.
inline std::string server_usage(const std::string &program)
{
    return "Usage: " + program + " [-b ADDRESS]... [-c MAX] [-s MAX_PER_SOURCE] [-p ADDRESS[/PREFIX]]... [-r] [-v] PORT\n"
                                 "       " +
           program + " -i [-p ADDRESS[/PREFIX]]... [-v]";
}

inline std::string client_usage(const std::string &program) { return "Usage: " + program + " IP(no names) PORT MSG"; }

// One row of such a table: the arguments, whether the version (else the
// help) is asked for, and whether stdout is /dev/full.
struct InfoCase {
    const char *name;
    std::vector<std::string> args;
    bool version;
    bool full_stdout = false;
};

inline void PrintTo(const InfoCase &c, std::ostream *os) { *os << c.name; }

// Runs the program with the case's arguments and checks its answer: status
// 0, nothing on stderr, and either "<name> (greeting) <version>" (the
// program's own name, whatever path it was started under) or the usage
// lines (one or more, joined by line feeds) followed by one line per option
// and argument, whose first words are `described`. With stdout on
// /dev/full: status 255 and the complaint on stderr instead.
void expect_info_answer(const std::string &program, const std::string &name, const InfoCase &c,
                        const std::string &usage, const std::vector<std::string> &described);

}  // namespace greeting_test

#endif
