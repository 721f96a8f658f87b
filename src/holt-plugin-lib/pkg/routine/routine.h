// Background tasks of the holt plugin library, each on a thread of its own under a guard that
// reports a crash through an error logger and then ends the task quietly: one failing loop of a
// component never takes the process down.
//
//   routine::Run([this] { getMessages(); },
//                {routine::WithFuncName("getMessages"), routine::WithLogger(logger)});
//
// A crash is an exception that escapes the function. With `WithLogger` it is logged at error
// level as "Recovered from panic from <name>" with the field "error", then the stack; without a
// logger both go to standard output. Clean-up the function does on its way out (RAII) has already
// run when the report is made. `Run` keeps no shared state and returns at once; whoever must wait
// for the task counts it down from inside the function.
#pragma once

#include <cxxabi.h>

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/log/log.h"

namespace zelk::holt_plugin_lib::pkg::routine {

// Reports one crash: the crash value and the message.
using ErrorLoggerFn = std::function<void(const std::exception_ptr& crash, std::string_view)>;

struct Options {
  std::string fnName;
  ErrorLoggerFn errorLoggerFn;
};

using OptionFn = std::function<void(Options&)>;

OptionFn WithFuncName(std::string name);
// Logs through `logger` (the program's logger or an entry that already carries fields).
OptionFn WithLogger(zelk::pkg::log::Entry logger);

namespace internal {
// Builds the options and reports `crash` as steps 4 and 6 of the guard do. Exceptions of the
// last report (the logger failing twice) leave this function.
void ReportCrash(const std::vector<OptionFn>& opts, const std::exception_ptr& crash);
// The label of a task's thread.
std::string ThreadLabel(const std::vector<OptionFn>& opts);
void Start(std::string label, std::move_only_function<void()> task);
}  // namespace internal

// Runs `fn` under the guard: a crash is reported and goes no further.
template <typename F>
void Recover(F&& fn, const std::vector<OptionFn>& opts = {}) {
  try {
    std::invoke(std::forward<F>(fn));
  } catch (abi::__forced_unwind&) {
    // Thread cancellation must keep unwinding.
    throw;
  } catch (...) {
    internal::ReportCrash(opts, std::current_exception());
  }
}

// Starts `fn` as a new background task under `Recover` with the same options.
template <typename F>
void Run(F&& fn, std::vector<OptionFn> opts = {}) {
  std::string label = internal::ThreadLabel(opts);
  internal::Start(std::move(label), [fn = std::forward<F>(fn), opts = std::move(opts)]() mutable {
    Recover(fn, opts);
  });
}

}  // namespace zelk::holt_plugin_lib::pkg::routine
