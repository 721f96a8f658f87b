// What kind of plugin something is (PluginType), where and how it runs (RuntimeKind) and the life
// state plugin control v2 reports for it (PluginState): their numbers, words and JSON forms.
//
// The three are signed integers underneath. Numbers outside the named ones are legal values that
// print as "invalid" (type, runtime kind) or "unknown" (state); nothing here fails on them.
#pragma once

#include <algorithm>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "pkg/errors/errors.h"

namespace zelk::core::plugin {

enum class PluginType : int {
  kInvalid = -1,  // what failed readers give
  kCollector = 0,
  kProcessor = 1,
  kPublisher = 2,
  kStreamingCollector = 3,
};

enum class RuntimeKind : int {
  kUnrecognized = -1000,  // what ToRuntimeKind and UnmarshalJSON store for an unknown word
  kInvalid = -2,          // the runtime kind of the invalid plugin key
  kUnknownV1 = -1,        // not tracked: plugins of API version 1; matches every kind in GTE
  kLocal = 0,             // a program the daemon starts on this host
  kRemote = 1,            // already running elsewhere, reached by a URI
  kEmbedded = 2,          // compiled into the daemon
};

enum class PluginState : int {
  kInvalid = 0,
  kInitialized = 1,
  kStopped = 2,
  kStopping = 3,
  kStarting = 4,
  kRunning = 5,
  kFailure = 6,
};

// "collector", "processor", "publisher", "streaming-collector"; "invalid" for any other number.
std::string_view String(PluginType t);
// "local", "remote", "embedded", "unknown-v1"; "invalid" for any other number.
std::string_view String(RuntimeKind k);
// "invalid", "initialized", "stopped", "stopping", "starting", "running", "failure"; "unknown"
// for any other number.
std::string_view String(PluginState s);

// The word as a JSON string ("\"collector\""), never a number.
std::string MarshalJSON(PluginType t);
std::string MarshalJSON(RuntimeKind k);
std::string MarshalJSON(PluginState s);

// Reads a JSON string and stores ToRuntimeKind of it in `kind`. JSON that does not read or is not
// a string fails with the JSON reader's error and leaves `kind` as it was; an unknown word stores
// kUnrecognized and fails with "Cannot unmarshal <word> as plugin.RuntimeKind".
Result<> UnmarshalJSON(std::string_view json, RuntimeKind& kind);

// A fresh copy of the state, for optional fields of records.
inline std::optional<PluginState> AsPtr(PluginState s) { return s; }

// One of the four type words, exactly (case-sensitive, not trimmed); anything else fails with
// "invalid plugin type name given <word>". Callers that keep going take PluginType::kInvalid.
Result<PluginType> ToPluginType(std::string_view word);

// A type given either as a number or as a word: a signed decimal integer must be 0 to 3, else
// "invalid plugin type id given <n>"; any other text goes to ToPluginType.
Result<PluginType> AsPluginType(std::string_view text);

// "local", "remote", "embedded" or "unknown-v1", exactly; anything else fails with
// "Cannot parse <word> as plugin.RuntimeKind". Callers that keep going take kUnrecognized.
Result<RuntimeKind> ToRuntimeKind(std::string_view word);

}  // namespace zelk::core::plugin

// fmt::format("{}", t) writes the word.
template <typename T>
requires(std::same_as<T, zelk::core::plugin::PluginType> ||
         std::same_as<T, zelk::core::plugin::RuntimeKind> ||
         std::same_as<T, zelk::core::plugin::PluginState>) struct fmt::formatter<T> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename Ctx>
  auto format(T v, Ctx& ctx) const {
    std::string_view word = zelk::core::plugin::String(v);
    return std::copy(word.begin(), word.end(), ctx.out());
  }
};
