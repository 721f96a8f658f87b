/*
 * Asks the terminal for a line of text with echo turned off and returns it without its line
 * ending. While echo is off, four signals go to a handler that puts the old settings back before
 * the signal takes effect; it shares g_saved and g_restore with ReadPassword. Input that is not a
 * terminal yields an empty string at once.
 */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <termios.h>
#include <unistd.h>

#include "cmd/zelkctl/app.h"

namespace zelk::cmd::zelkctl {
namespace {

// The terminal settings to put back, for the signal handler.
termios g_saved;
volatile sig_atomic_t g_restore = 0;

void RestoreAndReraise(int sig) {
  if (g_restore != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  // The signal is blocked while its handler runs, so the raised one lands, with the default
  // action, once the handler returns.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

std::string ReadPassword() {
  termios saved{};
  // Only a terminal is asked: a password never comes from a pipe or a file.
  const bool tty = ::tcgetattr(STDIN_FILENO, &saved) == 0;
  if (!tty) return "";
  struct sigaction old_int {
  }, old_term{}, old_hup{}, old_quit{};
  if (tty) {
    // The handler trusts g_saved as soon as g_restore is set, so both are filled in before it is
    // installed.
    g_saved = saved;
    g_restore = 1;
    struct sigaction sa {};
    sa.sa_handler = RestoreAndReraise;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int);
    ::sigaction(SIGTERM, &sa, &old_term);
    ::sigaction(SIGHUP, &sa, &old_hup);
    ::sigaction(SIGQUIT, &sa, &old_quit);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  char c;
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    g_restore = 0;
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::sigaction(SIGHUP, &old_hup, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
  }
  return line;
}

}  // namespace zelk::cmd::zelkctl
