#include "holt-plugin-lib/pkg/routine/routine.h"

#include <unistd.h>

#include <cerrno>

#include "pkg/recovery/recovery.h"

namespace zelk::holt_plugin_lib::pkg::routine {
namespace {

namespace log = zelk::pkg::log;
namespace recovery = zelk::pkg::recovery;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Without a logger: the message, a blank and the crash value, then the stack, on standard output.
void DefaultErrorLogger(const std::exception_ptr& crash, std::string_view message) {
  std::string text(message);
  text += ' ';
  text += recovery::CrashText(crash);
  text += '\n';
  text += recovery::StackTrace();
  if (text.back() != '\n') text += '\n';
  WriteAll(STDOUT_FILENO, text);
}

Options Build(const std::vector<OptionFn>& opts) {
  Options options;
  for (const auto& opt : opts) {
    if (opt) opt(options);
  }
  if (!options.errorLoggerFn) options.errorLoggerFn = DefaultErrorLogger;
  return options;
}

}  // namespace

OptionFn WithFuncName(std::string name) {
  return [name = std::move(name)](Options& options) { options.fnName = name; };
}

OptionFn WithLogger(log::Entry logger) {
  return [logger = std::move(logger)](Options& options) {
    options.errorLoggerFn = [logger](const std::exception_ptr& crash, std::string_view message) {
      logger.With("error", recovery::CrashText(crash)).Error(message);
      logger.Error(recovery::StackTrace());
    };
  };
}

namespace internal {

void ReportCrash(const std::vector<OptionFn>& opts, const std::exception_ptr& crash) {
  const Options options = Build(opts);
  const std::string message = options.fnName.empty()
                                  ? std::string("Recovered from panic")
                                  : "Recovered from panic from " + options.fnName;
  try {
    options.errorLoggerFn(crash, message);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    options.errorLoggerFn(std::current_exception(), "Panic while handling panic");
  }
}

std::string ThreadLabel(const std::vector<OptionFn>& opts) {
  Options options;
  for (const auto& opt : opts) {
    if (opt) opt(options);
  }
  return options.fnName.empty() ? std::string("routine") : options.fnName;
}

void Start(std::string label, std::move_only_function<void()> task) {
  // The outer guard only sees what the task's own guard let through: a logger failing twice.
  recovery::GoDetached(std::move(label), log::Entry(), std::move(task));
}

}  // namespace internal
}  // namespace zelk::holt_plugin_lib::pkg::routine
