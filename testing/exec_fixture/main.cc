// zelk-exec-fixture: a small program whose behaviour the command line spells out step by step,
// for tests of the plugin process runner (output lines, handshakes, exit statuses, silence,
// ignored signals, inherited descriptors and environment).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr char kUsage[] = R"(Usage: zelk-exec-fixture [--help] STEP...

Runs each STEP in order, then exits with status 0. Arguments that begin with "{" (a launch
argument) are skipped.
  out=TEXT        write TEXT and a line feed on standard output
  err=TEXT        write TEXT and a line feed on standard error
  crlf=TEXT       write TEXT, a carriage return and a line feed on standard output
  raw=TEXT        write TEXT on standard output without a line feed
  long=N          write N bytes "x" on standard output without a line feed
  inspect=NAMES   write one JSON line on standard output: {"fds":[open descriptors],
                  "stdin":"<what descriptor 0 is>","sigpipe":"default|ignored|handled",
                  "argv0":"<first argument>","env":{NAME:value or null, ...}}
                  (NAMES: comma-separated environment variable names)
  pidfile=PATH    write the process id to PATH
  ignore-term     ignore SIGTERM from here on
  hang            wait until a signal ends the process (it ends itself after 600 s)
  exit=N          exit with status N at once
  raise=N         send signal N to itself
)";

// Loops because write may take only part of the text, for example on a pipe. If nothing can be
// written the program ends with 120, which differs from the 125 of an unknown step.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) std::exit(120);
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Makes a JSON string literal. Bytes of 0x80 and above pass through unchanged, so UTF-8 text
// survives as it is.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string Inspect(const char* argv0, std::string_view names) {
  std::string fds;
  DIR* d = opendir("/proc/self/fd");
  if (d != nullptr) {
    // The listing itself holds a descriptor open; it is left out so that only those the process
    // already had are reported.
    const int own = dirfd(d);
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (std::atoi(e->d_name) == own) continue;
      if (!fds.empty()) fds += ",";
      fds += e->d_name;
    }
    // Closed before descriptor 0 is looked at: if 0 was free at the start, opendir may have taken
    // that number, and readlink would then report the directory.
    closedir(d);
  }
  char target[4096] = {};
  ssize_t n = readlink("/proc/self/fd/0", target, sizeof target - 1);
  // readlink does not terminate its result, so the length comes from n. A closed descriptor 0
  // makes it fail and gives an empty string.
  std::string stdin_target = n > 0 ? std::string(target, static_cast<size_t>(n)) : "";
  struct sigaction sa = {};
  // A null new action only queries the current one, so inspecting changes nothing.
  sigaction(SIGPIPE, nullptr, &sa);
  const char* sigpipe = sa.sa_handler == SIG_DFL   ? "default"
                        : sa.sa_handler == SIG_IGN ? "ignored"
                                                   : "handled";
  std::string env;
  while (!names.empty()) {
    size_t comma = names.find(',');
    std::string name(names.substr(0, comma));
    // Cuts off the name just read. "A,,B" yields "A", an empty name that is skipped, and "B";
    // after the last name the view becomes empty and ends the loop.
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    if (name.empty()) continue;
    if (!env.empty()) env += ",";
    const char* v = std::getenv(name.c_str());
    // An unset variable becomes null, while one set to nothing becomes "", so a test can tell them
    // apart.
    env += Quote(name) + ":" + (v == nullptr ? std::string("null") : Quote(v));
  }
  return "{\"fds\":[" + fds + "],\"stdin\":" + Quote(stdin_target) + ",\"sigpipe\":\"" + sigpipe +
         "\",\"argv0\":" + Quote(argv0) + ",\"env\":{" + env + "}}";
}

}  // namespace

int main(int argc, char** argv) {
  // Looks through all arguments first, so that a help option anywhere prevents every step from
  // running.
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--help" || a == "-h") {
      WriteAll(1, kUsage);
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("{")) continue;
    size_t eq = a.find('=');
    std::string_view step = a.substr(0, eq);
    // Splits at the first "=" only: "out=a=b" writes "a=b". Without "=", the whole argument is the
    // step and its value is empty.
    std::string_view arg = eq == std::string_view::npos ? std::string_view() : a.substr(eq + 1);
    if (step == "out") {
      WriteAll(1, std::string(arg) + "\n");
    } else if (step == "err") {
      WriteAll(2, std::string(arg) + "\n");
    } else if (step == "crlf") {
      WriteAll(1, std::string(arg) + "\r\n");
    } else if (step == "raw") {
      WriteAll(1, arg);
    } else if (step == "long") {
      WriteAll(1, std::string(std::strtoul(std::string(arg).c_str(), nullptr, 10), 'x'));
    } else if (step == "inspect") {
      WriteAll(1, Inspect(argv[0], arg) + "\n");
    } else if (step == "pidfile") {
      // The temporary stream is closed at the end of this statement, so the process id is in the
      // file before the next step runs.
      std::ofstream(std::string(arg)) << getpid() << "\n";
    } else if (step == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (step == "hang") {
      // The default action of SIGALRM ends the process, even after ignore-term. The loop is there
      // because pause returns whenever a handled signal arrives.
      alarm(600);  // a stray fixture ends itself
      while (true) pause();
    } else if (step == "exit") {
      return std::atoi(std::string(arg).c_str());
    } else if (step == "raise") {
      // Later steps still run if the signal is ignored or does not end the process, as with
      // raise=15 after ignore-term.
      raise(std::atoi(std::string(arg).c_str()));
    } else {
      WriteAll(2, "zelk-exec-fixture: unknown step " + std::string(a) + "\n");
      return 125;
    }
  }
  return 0;
}
