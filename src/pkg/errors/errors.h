// Errors are values: an Error carries its full text, an optional wrapped cause and an identity
// that survives copies and wrapping, so callers can ask Is(err, kSomeSentinel).
#pragma once

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace zelk {

class Error {
 public:
  // An error whose text is `text`; it has a fresh identity of its own.
  explicit Error(std::string text);

  // The full text, including the text of any wrapped cause (the caller formats it in).
  const std::string& Text() const { return state_->text; }
  const std::string& what() const { return state_->text; }

  // The wrapped cause, or nullptr.
  const Error* Cause() const { return state_->cause.get(); }

  // Wraps `cause`: the new error has `text` (which normally already contains the cause's text,
  // as "could not connect: <cause>") and keeps `cause` reachable for Is and As.
  static Error Wrap(std::string text, Error cause);

  // True when this error or any error in its cause chain has the identity of `target`.
  bool Is(const Error& target) const;

  // True when both share one identity (copies of one error, or the same sentinel).
  bool SameIdentity(const Error& other) const { return state_->id == other.state_->id; }

  // An optional tag that names the kind of failure (e.g. "context"), for callers that want a
  // category without a sentinel.
  const std::string& Kind() const { return state_->kind; }
  Error WithKind(std::string kind) const;

  friend bool operator==(const Error& a, const Error& b) { return a.Text() == b.Text(); }

 private:
  struct State {
    std::string text;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const int> id;
    std::string kind;
  };
  explicit Error(std::shared_ptr<const State> s) : state_(std::move(s)) {}
  std::shared_ptr<const State> state_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

using Unexpected = std::unexpected<Error>;

// Errorf("plugin %v not found") style construction with fmt syntax.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf(cause, "loading {} failed: {}", name) formats `f` with `args` followed by the cause's
// text as the last argument (where the original puts %w), and wraps the cause.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args..., std::string_view> f, Args&&... args) {
  return Error::Wrap(fmt::format(f, std::forward<Args>(args)..., std::string_view(cause.Text())),
                     cause);
}

// The failure half of a Result, for `return Fail("...")`.
inline Unexpected Fail(std::string text) { return Unexpected(Error(std::move(text))); }
inline Unexpected Fail(Error e) { return Unexpected(std::move(e)); }
template <typename... Args>
Unexpected Failf(fmt::format_string<Args...> f, Args&&... args) {
  return Unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

}  // namespace zelk

template <>
struct fmt::formatter<zelk::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(const zelk::Error& e, Ctx& ctx) const {
    return std::copy(e.Text().begin(), e.Text().end(), ctx.out());
  }
};
