// The guard around every call into plugin code: an exception the plugin throws is caught where
// the library called it, logged with the stack, and becomes the call's error, so a faulty plugin
// fails its own request and the process goes on.
//
//   Result<void> loaded = CallUserCode(lg, [&] { return loadable->Load(*ctx); });
//   Result<nlohmann::json> info = CallUserCode(lg, [&] { return custom->CustomInfo(*ctx); });
#pragma once

#include <cxxabi.h>

#include <exception>
#include <type_traits>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace zelk::plugin_lib::v2::internal::plugins::common {

// Logs a caught fault of plugin code ("user-defined function has ended with panic" at error level
// with its text in "error", the stack at trace level with "block" = "recover") and returns the
// error "user-defined function has ended with panic: <text>".
Error UserCodePanic(const pkg::log::Entry& lg, const std::exception_ptr& crash);

namespace internal {
template <typename T>
struct AsResult {
  using type = Result<T>;
};
template <typename T>
struct AsResult<Result<T>> {
  using type = Result<T>;
};
}  // namespace internal

// Calls `fn`. A Result it returns is passed on as it is; any other value is wrapped in one; a
// throw becomes UserCodePanic's error.
template <typename F>
auto CallUserCode(const pkg::log::Entry& lg, F&& fn) ->
    typename internal::AsResult<std::invoke_result_t<F>>::type {
  try {
    return std::forward<F>(fn)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return Unexpected(UserCodePanic(lg, std::current_exception()));
  }
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::common
