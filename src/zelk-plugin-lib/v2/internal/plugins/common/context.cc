#include "zelk-plugin-lib/v2/internal/plugins/common/context.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/chrono/chrono.h"
#include "pkg/json/json.h"
#include "pkg/value/value.h"
#include "zelk-plugin-lib/v2/internal/plugins/common/logger.h"

namespace zelk::plugin_lib::v2::internal::plugins::common {
namespace {

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : type.name();
  std::free(demangled);
  return out;
}

// The text of one scalar member; std::nullopt for objects and arrays.
std::optional<std::string> ScalarText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  if (v.is_number()) return pkg::value::FormatFloat(v.get<double>(), 'g', -1);
  return std::nullopt;
}

// An array's text elements joined with ","; std::nullopt when it holds none.
std::optional<std::string> ArrayText(const nlohmann::json& array) {
  std::optional<std::string> out;
  for (const auto& e : array) {
    if (!e.is_string()) continue;
    if (out) {
      *out += ',';
      *out += e.get_ref<const std::string&>();
    } else {
      out = e.get<std::string>();
    }
  }
  return out;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest start of `text` of at most `limit` bytes that does not split a UTF-8 character.
std::string_view CutAtCharacter(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  size_t cut = limit;
  // A character takes at most four bytes; further back the text is not UTF-8 anyway.
  for (int i = 0; i < 3 && cut > 0 && IsContinuationByte(text[cut]); ++i) --cut;
  if (IsContinuationByte(text[cut])) cut = limit;
  return text.substr(0, cut);
}

}  // namespace

Result<FlatMap> JSONToFlatMap(std::string_view raw) {
  auto doc = pkg::json::ParseObject(raw, {.numbers = pkg::json::Numbers::kFloat64});
  if (!doc) {
    return Unexpected(
        Wrapf(doc.error(), "can't create configuration map based on provided json: {}"));
  }
  FlatMap out;
  // Objects are walked with an explicit stack: configurations may nest deeply.
  struct Pending {
    const nlohmann::json* object;
    std::string path;
  };
  std::vector<Pending> stack{{&*doc, ""}};
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    for (const auto& [name, v] : p.object->items()) {
      std::string key = p.path.empty() ? name : p.path + "." + name;
      if (v.is_object()) {
        stack.push_back({&v, std::move(key)});
      } else if (v.is_array()) {
        if (auto text = ArrayText(v)) out[std::move(key)] = std::move(*text);
      } else if (auto text = ScalarText(v)) {
        out[std::move(key)] = std::move(*text);
      }
    }
  }
  return out;
}

Result<FlatMap> FlattenContextConfig(std::string_view raw) {
  auto flat = JSONToFlatMap(raw);
  if (!flat) return Unexpected(Wrapf(flat.error(), "can't create context due to invalid json: {}"));
  return flat;
}

Result<std::shared_ptr<Context>> NewContext(std::string raw_config) {
  auto flat = FlattenContextConfig(raw_config);
  if (!flat) return Unexpected(flat.error());
  return std::make_shared<Context>(std::move(raw_config), std::move(*flat));
}

Context::Context(std::string raw_config, FlatMap flattened_config)
    : rawConfig(std::move(raw_config)), flattenedConfig(std::move(flattened_config)) {}

std::optional<std::string> Context::ConfigValue(std::string_view key) const {
  auto it = flattenedConfig.find(key);
  if (it == flattenedConfig.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> Context::ConfigKeys() const {
  std::vector<std::string> keys;
  keys.reserve(flattenedConfig.size());
  for (const auto& [k, v] : flattenedConfig) keys.push_back(k);
  return keys;
}

void Context::Store(std::string key, std::any value) {
  std::unique_lock lock(storedObjectsMutex);
  storedObjects.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::any> Context::Load(std::string_view key) const {
  std::shared_lock lock(storedObjectsMutex);
  auto it = storedObjects.find(key);
  if (it == storedObjects.end()) return std::nullopt;
  return it->second;
}

Result<void> Context::LoadTo(std::string_view key, const plugin::Destination& destination) const {
  std::shared_lock lock(storedObjectsMutex);
  auto it = storedObjects.find(key);
  if (it == storedObjects.end()) return Failf("couldn't find object with a given key ({})", key);
  if (destination.IsNil()) return Fail("passed variable should be a non-nil pointer");
  if (destination.type() != it->second.type()) {
    return Failf("type of destination variable ({}) doesn't match to the type of stored value ({})",
                 TypeName(destination.type()), TypeName(it->second.type()));
  }
  destination.Assign(it->second);
  return {};
}

void Context::AddWarning(std::string_view message) {
  std::shared_lock ctx_lock(ctxMu);
  pkg::log::Entry lg =
      WithCtx(ctx).With("layer", "lib").With("module", "common-proxy").With("service", "proxy");
  if (ctx.IsDone()) {
    lg.Warn("task has been canceled");
    return;
  }
  std::unique_lock lock(warningsMutex);
  if (sessionWarnings.size() >= kMaxWarnings) {
    lg.Warn("Maximum number of warnings logged. New warning has been ignored");
    return;
  }
  if (message.size() > kMaxWarningSize) {
    lg.Info("Warning message size exceeds maximum allowed value and will be cut off");
    message = CutAtCharacter(message, kMaxWarningSize);
  }
  sessionWarnings.push_back(
      Warning{.Message = std::string(message), .Timestamp = pkg::chrono::Now()});
}

bool Context::IsDone() const {
  std::shared_lock lock(ctxMu);
  return ctx.IsDone();
}

pkg::sync::Signal Context::Done() const {
  std::shared_lock lock(ctxMu);
  return ctx.Done();
}

pkg::log::Entry Context::Logger() const {
  std::shared_lock lock(ctxMu);
  return WithCtx(ctx).With("layer", "user-code");
}

pkg::sync::Context Context::RawContext() const {
  std::shared_lock lock(ctxMu);
  return ctx;
}

std::vector<Warning> Context::Warnings(bool clear) {
  if (clear) {
    std::unique_lock lock(warningsMutex);
    return std::exchange(sessionWarnings, {});
  }
  std::shared_lock lock(warningsMutex);
  return sessionWarnings;
}

void Context::ResetWarnings() {
  std::unique_lock lock(warningsMutex);
  sessionWarnings.clear();
}

pkg::sync::Context Context::AttachContext(const pkg::sync::Context& parent) {
  auto [child, cancel] = pkg::sync::WithCancel(parent);
  std::unique_lock lock(ctxMu);
  ctx = child;
  cancelFn = std::move(cancel);
  return child;
}

void Context::ReleaseContext() {
  std::unique_lock lock(ctxMu);
  if (cancelFn) cancelFn();
}

}  // namespace zelk::plugin_lib::v2::internal::plugins::common
