/*
 * Picks the layout for the configured format and points the logger at standard output or a file.
 * SetLoggerTarget also records whether the new output is a terminal, and SetFormat reads that
 * flag, so the target has to be set before the format. The flag has no lock: calls on one LogSetup
 * belong on one thread, even while others log.
 */
#include "formatters/log_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/core.h>

#include "formatters/text_formatter.h"
#include "formatters/wrapped_formatters.h"
#include "pkg/paths/paths.h"

namespace zelk::formatters {

using pkg::log::Level;

namespace {

// A log file the logger owns: closed when the logger moves on and the last entry is written.
class FileSink : public pkg::log::Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override { ::close(fd_); }
  // A copy would close the same descriptor a second time.
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  void Write(const pkg::log::Record& record, std::string_view formatted) override {
    // Relies on FdSink leaving the descriptor open, since one is made and dropped for each entry.
    pkg::log::FdSink(fd_).Write(record, formatted);
  }

 private:
  int fd_;
};

}  // namespace

std::shared_ptr<const pkg::log::Layout> ChooseLayout(const LayoutChoice& c) {
  // Names are compared exactly; "JSON" or "yaml" ends up in TextFormatter below.
  if (c.log_format == "json") {
    return std::make_shared<WrappedJSONFormatter>(
        WrappedJSONFormatter::Options{.indent = !c.log_colors, .zone = c.zone});
  }
  if (c.log_format == kLibraryFormat) {
    return std::make_shared<WrappedTextFormatter>(WrappedTextFormatter::Options{
        .colored = c.output_terminal && c.log_colors, .zone = c.zone});
  }
  return std::make_shared<TextFormatter>(TextFormatter::Options{.ForceFormat = c.log_format,
                                                                .DisableColors = !c.log_colors,
                                                                .terminal = c.stderr_terminal,
                                                                .zone = c.zone});
}

std::shared_ptr<const pkg::log::Layout> EarlyLayout(pkg::timefmt::Zone zone) {
  return std::make_shared<TextFormatter>(
      TextFormatter::Options{.ForceFormat = "text", .DisableColors = true, .zone = zone});
}

LogSetup::LogSetup(pkg::log::Entry lg, std::string app_name)
    : lg_(std::move(lg)), app_name_(std::move(app_name)), output_terminal_(checkIfTerminal(2)) {}

void LogSetup::UseEarlyLayout() { lg_.logger()->SetLayout(EarlyLayout()); }

void LogSetup::SetLoggerTarget(std::string_view path, bool truncate) {
  if (path.empty()) {
    lg_.Info("Will log to the stdout");
    lg_.logger()->SetSink(std::make_shared<pkg::log::FdSink>(1));
    output_terminal_ = checkIfTerminal(1);
    return;
  }
  std::string target(path);
  struct stat st {};
  // A path that does not exist yet fails here and is kept as the file's own name. An existing
  // folder "/var/log" becomes "/var/log/tolzelkd.log" with the default name.
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    target = fmt::format("{}/{}.log", target, app_name_);
  }
  lg_.With("log_path", target).Info("Creating log path");
  // O_APPEND puts each write at the current end, which matters when the old and the new sink have
  // the same file open. O_CLOEXEC keeps the descriptor out of programs the daemon executes.
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(target.c_str(), flags, 0640);
  if (fd < 0) {
    lg_.Error(pkg::paths::PathError("open", target, errno).Text());
    return;
  }
  // Written before the switch, so the old output tells where the log goes on.
  lg_.Info("Will log to file: " + target);
  lg_.logger()->SetSink(std::make_shared<FileSink>(fd));
  output_terminal_ = checkIfTerminal(fd);
}

void LogSetup::SetFormat(std::string_view log_format, bool log_colors) {
  // The terminal flag is read once, now; a later change of target does not recolour an installed
  // layout.
  lg_.logger()->SetLayout(ChooseLayout(LayoutChoice{.log_format = std::string(log_format),
                                                    .log_colors = log_colors,
                                                    .output_terminal = output_terminal_}));
}

void LogSetup::SetLevel(Level level) { lg_.logger()->SetLevel(level); }

}  // namespace zelk::formatters
