// What many black-box tests share: the server's texts, the reading of its
// output lines, what a connection showed first, and the programs that some
// tests need beside the project's own.
#ifndef GREETING_TEST_COMMON_H
#define GREETING_TEST_COMMON_H

#include "fd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace greeting_test {

// The server's greeting, its reply to a message with the keyword and to
// one without, and a whole exchange with the keyword, byte for byte.
inline const std::string welcome = "Welcome fair user\n";
inline const std::string howdy = "howdy there!\n";
inline const std::string lamer = "lamer\n";
inline const std::string exchanged = welcome + howdy;

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string &text);

// How many of the text's lines are exactly `line`.
int count_lines(const std::string &text, const std::string &line);

// True for a progress line of the listener, "PID child started".
bool is_progress_line(const std::string &line);

// How many of the text's lines are progress lines.
int count_progress_lines(const std::string &text);

// What a client connection showed first: nothing yet, bytes (the greeting),
// or the end of the stream (a close or a reset by the server).
enum class Seen {
    nothing,
    data,
    end
};

// The same with the end told apart: a clean close (FIN), a reset, or
// another error on the socket.
enum class Sight {
    nothing,
    data,
    closed,
    reset,
    failed
};

// Watches the connections together until each has shown something or the
// deadline passes; reads the first thing each brings (the bytes are
// dropped).
std::vector<Sight> first_sights(const std::vector<int> &fds, std::chrono::milliseconds deadline);
std::vector<Sight> first_sights(const std::vector<Fd> &fds, std::chrono::milliseconds deadline);

// The same, an end of any kind as Seen::end.
std::vector<Seen> watch(const std::vector<Fd> &fds, std::chrono::milliseconds deadline);

// How many of the watched connections showed `what`.
template <typename Kind>
int count_seen(const std::vector<Kind> &seen, Kind what)
{
    return static_cast<int>(std::count(seen.begin(), seen.end(), what));
}

// True when the run is CI's (CI=true), where every tool that "make deps"
// installs must be there.
bool under_ci();

// The path of a program on the PATH or in the system's program
// directories, or "" when it is not installed.
std::string find_program(const std::string &name);

}  // namespace greeting_test

// Sets `path` (a new const std::string) to the program's path, or ends the
// test: skipped where the program is not installed, failed instead under
// CI when `needed_under_ci` (make deps installs it there). `package` names
// the Debian package that brings it. (`path` is the name of the variable,
// so it cannot stand in parentheses.)
// NOLINTBEGIN(bugprone-macro-parentheses)
#define REQUIRE_PROGRAM(path, name, package, needed_under_ci)                        \
    const std::string path = greeting_test::find_program(name);                      \
    if (path.empty()) {                                                              \
        if ((needed_under_ci) && greeting_test::under_ci())                          \
            FAIL() << (name) << " is missing (package " << (package) << ")";         \
        GTEST_SKIP() << (name) << " is not installed (package " << (package) << ")"; \
    }
// NOLINTEND(bugprone-macro-parentheses)

#endif
