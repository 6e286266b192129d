// tamsel: writes two report lines about the value 1010, then waits for the
// user through the command interpreter.
//
// The value is a double printed through the stream in its default state
// (general notation, six significant digits), which shows 1010.0 as "1010".
// Nothing is checked and the exit status is always 0.
#include "pause_command.h"

#include <csignal>
#include <cstdlib>
#include <iostream>

int main()
{
#ifdef SIGPIPE
    // A reader that has gone (`tamsel | head -0`) must not kill us: the
    // writes then fail quietly and the exit status stays 0, as always.
    std::signal(SIGPIPE, SIG_IGN);
#endif
    const double value = 1010.0;

    // std::endl flushes each line, so both are out before the interpreter
    // writes anything, also when stdout is a file or a pipe.
    std::cout << "This is correct: " << value << std::endl;
    std::cout << "This isn't: " << value << ".  Why?" << std::endl;

    static_cast<void>(std::system(pause_command));
    return 0;
}
