// The daemon's logging set-up: where entries go, which layout writes them and from which level
// on. The start-up calls these in its own order; a restart on SIGHUP makes a new LogSetup over
// the same logger and calls them again.
//
//   LogSetup setup(startup_log);                 // startup_log: block=main, _module=tolzelkd
//   setup.UseEarlyLayout();                      // plain text, redacted, until the layout is known
//   setup.SetLoggerTarget(default_location, false);
//   setup.SetLevel(Level::kDebug);
//   ... configuration read ...
//   if (cfg.LogPath) setup.SetLoggerTarget(*cfg.LogPath, cfg.LogTruncate);
//   setup.SetFormat(cfg.LogFormat, cfg.LogColors);
//   setup.SetLevel(cfg.LogLevel);
//   grpclog::Install(pkg::log::Entry(logger));  // formatters/grpclog, after the level is set
//
// Changing target, layout or level is safe while other threads log: whole entries go to the old
// or to the new target, and an old log file is closed once its last entry is written.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "formatters/terminal.h"
#include "pkg/log/log.h"
#include "pkg/timefmt/timefmt.h"

namespace zelk::formatters {

// The value of log_format that selects the logging library's own key=value layout.
inline constexpr std::string_view kLibraryFormat = "logfmt";

// What chooses the layout.
struct LayoutChoice {
  std::string log_format = "text";
  bool log_colors = true;
  // Whether standard error was a terminal at start (the own text layout's terminal flag).
  bool stderr_terminal = TerminalAtStart();
  // Whether the log output itself is a terminal (colours of the library layout).
  bool output_terminal = false;
  pkg::timefmt::Zone zone = pkg::timefmt::Zone::kLocal;
};

// "json": WrappedJSONFormatter, indented when log_colors is off. kLibraryFormat:
// WrappedTextFormatter, coloured when the output is a terminal and log_colors is on. Anything
// else: TextFormatter with ForceFormat = log_format and DisableColors = !log_colors.
std::shared_ptr<const pkg::log::Layout> ChooseLayout(const LayoutChoice& choice);

// The layout of the entries written before the configured one is known: the text layout's
// terminal form without colours, redacted like every other layout.
std::shared_ptr<const pkg::log::Layout> EarlyLayout(
    pkg::timefmt::Zone zone = pkg::timefmt::Zone::kLocal);

class LogSetup {
 public:
  // `lg` is the entry the set-up reports through; its logger is the one set up. `app_name` names
  // the log file made inside a folder given as log path.
  explicit LogSetup(pkg::log::Entry lg, std::string app_name = "tolzelkd");

  void UseEarlyLayout();

  // Points the logger at `path`: an empty path means standard output ("Will log to the
  // stdout"); a path naming a folder means "<folder>/<app_name>.log"; anything else the file
  // itself, made with mode 0640 when missing, emptied when `truncate` is set and appended to
  // otherwise. A file that cannot be opened is reported at error level and the output stays
  // where it was.
  void SetLoggerTarget(std::string_view path, bool truncate);

  // Installs the layout ChooseLayout gives for these settings and the current output.
  void SetFormat(std::string_view log_format, bool log_colors);

  void SetLevel(pkg::log::Level level);

  // Whether the current output is a terminal (standard error until a target is set).
  bool OutputIsTerminal() const { return output_terminal_; }

 private:
  pkg::log::Entry lg_;
  std::string app_name_;
  bool output_terminal_;
};

}  // namespace zelk::formatters
