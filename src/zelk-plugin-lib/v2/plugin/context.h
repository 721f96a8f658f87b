// What plugin code sees of one task: its configuration (as received, and flattened to dotted keys
// with text values), a store of objects that lives as long as the task, the warnings of the
// request in progress, the request's cancellation and a logger.
//
//   Result<void> Load(plugin::Context& ctx) override {
//     auto url = ctx.ConfigValue("server.url");           // {"server": {"url": ...}}
//     ctx.Store("client", std::make_shared<Client>(*url));
//     return {};
//   }
//   Result<void> Collect(plugin::CollectContext& ctx) override {
//     std::shared_ptr<Client> client;
//     if (auto err = ctx.LoadTo("client", &client); !err) return err;
//     if (!client->Reachable()) ctx.AddWarning("server not reachable");
//     ...
//   }
#pragma once

#include <any>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/context.h"
#include "pkg/sync/signal.h"

namespace zelk::plugin_lib::v2::plugin {

// The variable LoadTo copies a stored value into: a pointer and its exact type.
class Destination {
 public:
  // A destination that refers to no variable.
  Destination() = default;
  template <typename T>
  static Destination Of(T* variable) {
    Destination d;
    d.ptr_ = variable;
    d.type_ = &typeid(T);
    d.assign_ = [](void* to, const std::any& from) {
      *static_cast<T*>(to) = std::any_cast<const T&>(from);
    };
    return d;
  }

  bool IsNil() const { return ptr_ == nullptr; }
  // The variable's type; meaningful only when the destination is not nil.
  const std::type_info& type() const { return *type_; }
  // Copies `from`, which must hold exactly the variable's type.
  void Assign(const std::any& from) const { assign_(ptr_, from); }

 private:
  void* ptr_ = nullptr;
  const std::type_info* type_ = &typeid(void);
  void (*assign_)(void*, const std::any&) = nullptr;
};

class Context {
 public:
  virtual ~Context() = default;

  // The flattened configuration's value of `key` ("a.b" for {"a": {"b": 1}}).
  virtual std::optional<std::string> ConfigValue(std::string_view key) const = 0;
  // Every key of the flattened configuration, in no fixed order.
  virtual std::vector<std::string> ConfigKeys() const = 0;
  // The configuration exactly as the task was loaded with it (JSON).
  virtual const std::string& RawConfig() const = 0;

  // Keeps `value` under `key` for the life of the task, replacing an earlier value.
  virtual void Store(std::string key, std::any value) = 0;
  virtual std::optional<std::any> Load(std::string_view key) const = 0;
  // Copies the value stored under `key` into the destination's variable. Errors:
  // "couldn't find object with a given key (<key>)", "passed variable should be a non-nil
  // pointer", and "type of destination variable (<type>) doesn't match to the type of stored
  // value (<type>)" (the types must be exactly the same).
  virtual Result<void> LoadTo(std::string_view key, const Destination& destination) const = 0;
  template <typename T>
  Result<void> LoadTo(std::string_view key, T* variable) const {
    return LoadTo(key, variable == nullptr ? Destination() : Destination::Of(variable));
  }

  // Adds a warning to the request in progress. At most 40 warnings of at most 256 bytes each are
  // kept per request; a warning after the request was cancelled is dropped.
  virtual void AddWarning(std::string_view message) = 0;
  // Whether the request in progress was cancelled.
  virtual bool IsDone() const = 0;
  // Closes when the request in progress is cancelled; never before the first request.
  virtual pkg::sync::Signal Done() const = 0;
  // The task's logger, with the field "layer" = "user-code".
  virtual pkg::log::Entry Logger() const = 0;
  // The request's own context, for plugin code to hand to its calls.
  virtual pkg::sync::Context RawContext() const = 0;
};

}  // namespace zelk::plugin_lib::v2::plugin
