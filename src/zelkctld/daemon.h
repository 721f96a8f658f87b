// The daemon tolzelkd: its application (flags, help, version) and `action`, the start-up that
// builds the configuration, sets up logging, writes the PID file, builds the modules in their
// fixed order (control-v1, control-v2, scheduler, REST, holtc-client), starts them, hands them
// the keyrings, auto-loads plugins and tasks on a thread of its own and then waits for ever.
//
//   int main(int argc, char** argv) { return zelk::zelkctld::Main(argc, argv); }
//
// SIGINT and SIGTERM stop the modules in reverse order and end the process with status 0;
// SIGHUP stops them the same way and runs the whole application again inside the process. A
// fatal entry ends the process with status 1 at once; a module that fails to start stops the
// modules started before it, removes the PID file this run wrote and ends it with status 1.
#pragma once

#include <sys/types.h>

#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/module/module.h"
#include "pkg/errors/errors.h"
#include "pkg/flags/flags.h"
#include "pkg/log/log.h"

namespace zelk::zelkctld {

// The program: runs the application once with the process arguments; the exit status when the
// run returns (it does not when the daemon runs).
int Main(int argc, char** argv);

// Parses `args` (without the program name) and runs `action`; help and version print and
// return. Returns only when start-up fails (or for help, version and a bad command line).
Result<void> RunApp(const std::vector<std::string>& args);

// The help page: name, usage, version and every flag with its aliases, default and variable.
std::string Help(const pkg::flags::FlagSet& flags);

// Writes the package version (from /opt/Quorvel/Zelk/VERSION when it names the agent package)
// and "<name> version: <version>".
void Printer(std::ostream& out, std::string_view name, std::string_view version,
             std::string_view version_file = "/opt/Quorvel/Zelk/VERSION");

// The start-up's entry for its own lines: "block" = "main", "_module" = "tolzelkd".
pkg::log::Entry StartupLog();

// The process id a PID file holds ("<decimal>\n"); 0 when the file is missing or holds anything
// else.
pid_t PIDFilePid(const std::string& path);

// The process id of the PID file when it names a running process other than this one whose
// program has this process's name (one whose name cannot be read counts); 0 otherwise: a missing
// or unreadable file, a process that ended, a process id taken since by another program, and this
// process's own file (rewritten on a restart). Start-up refuses to overwrite a file it names.
pid_t PIDFileOwner(const std::string& path);

// Raises the soft limit of open files to the hard one, so that many connections to the
// daemon's listeners do not leave it without descriptors; logs the change.
void RaiseOpenFilesLimit(const pkg::log::Entry& lg);

// Starts `module`; logs "module started" on success and nothing on failure.
Result<void> startModule(core::module::coreModule& module);

// Reads one line from the terminal `fd` with echo off (restored on every way out, a stop signal
// included) and writes a newline to `out_fd`. Fails when `fd` is no terminal, on a read error
// and on an empty answer.
Result<std::string> ReadPassword(int fd, int out_fd);

// Checks `paths` (":"-separated files or folders of .gpg, .pub and .pubring files) and returns
// the keyring files found, in order; the second member names the failure, fatal to start-up,
// with its log fields.
struct KeyringFailure {
  std::string message;
  std::string error;
  std::string path;
};
std::expected<std::vector<std::string>, KeyringFailure> gatherKeyrings(std::string_view paths,
                                                                       const pkg::log::Entry& lg);

}  // namespace zelk::zelkctld
