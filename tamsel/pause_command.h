// The command that tamsel hands to the command interpreter once both report
// lines are out. This is the one place where the platforms differ.
#ifndef TAMSEL_PAUSE_COMMAND_H
#define TAMSEL_PAUSE_COMMAND_H

#ifdef _WIN32
// cmd.exe has a built-in that prompts and waits for a key.
constexpr const char *pause_command = "pause";
#else
// POSIX sh has no such built-in: prompt, then wait for one line. read ends at
// once at end of input, or when stdin is closed, so it never hangs unattended;
// its complaints about a closed descriptor are not ours to show.
constexpr const char *pause_command =
    "printf 'Press Enter to continue . . . ' 2>/dev/null; read -r _ 2>/dev/null";
#endif

#endif
