#include "formatters/terminal.h"

#include <unistd.h>

namespace zelk::formatters {

bool checkIfTerminal(int fd) { return ::isatty(fd) == 1; }

bool TerminalAtStart() {
  static const bool terminal = checkIfTerminal(2);
  return terminal;
}

namespace {
// Reads the flag while static objects are made, so a program that changes standard error early
// in main still sees what it was at start.
[[maybe_unused]] const bool kReadAtStart = TerminalAtStart();
}  // namespace

}  // namespace zelk::formatters
