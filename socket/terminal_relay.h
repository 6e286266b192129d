// A terminal on stdout or stderr gets the listener's lines through a relay
// process of the server's own, so that every line reaches it whole and the
// listener never waits for it longer than for a pipe.
//
// A terminal takes a line in part when its reader is slow (a paused
// terminal, a slow link), and when a time limit then cuts the write short,
// the next line, from another process, would be glued to the fragment.
// With the relay, the listener and its handlers write into pipes, which
// take a line whole or not at all, and only the relay writes to the
// terminal: it finishes each line before it starts the next. Its stdout
// side passes back-pressure on (a progress line waits while the relay
// holds 64 KiB that the terminal has not taken); its stderr side never
// does: when it holds 64 KiB, it drops the newest lines, counts them, and
// says how many once the terminal takes lines again.
#ifndef GREETING_TERMINAL_RELAY_H
#define GREETING_TERMINAL_RELAY_H

// Starts the relay when stdout or stderr is a terminal, and points that
// descriptor at a pipe into it; does nothing otherwise, or when no pipe or
// process can be had. The relay is not a child of the caller. It ends once
// every process that writes into it has ended and it has written what it
// holds, or, if the terminal takes nothing more, 5 seconds after that.
// Call it once at start, before the listening sockets are made.
void relay_terminal_output();

#endif
