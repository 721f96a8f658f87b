// Whether log output goes to a terminal. The daemon's text layout decides on colours and on its
// terminal form from standard error as it was when the process started, so later redirections of
// the log (to a file, to standard output) do not change how entries look.
#pragma once

namespace zelk::formatters {

// True when `fd` is an open descriptor of a terminal.
bool checkIfTerminal(int fd);

// Whether standard error was a terminal when the process started; read once, before main runs,
// and kept for the life of the process.
bool TerminalAtStart();

}  // namespace zelk::formatters
