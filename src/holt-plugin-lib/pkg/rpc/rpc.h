// Calls between components carried in jex messages through the holt service: a client calls a
// method of an interface that a service of another component implements.
//
//   rpc::InterfaceDescription greeter{
//       .package = "example/greeter", .name = "Greeter",
//       .methods = {{.name = "Add", .args = {rpc::Type::kInt, rpc::Type::kInt},
//                    .results = {rpc::Type::kInt, rpc::Type::kError},
//                    .invoke = [](const Context&, const std::vector<rpc::Value>& a) {
//                      return std::vector<rpc::Value>{rpc::Value::Of(a[0].json.get<int64_t>() +
//                                                                    a[1].json.get<int64_t>()),
//                                                     rpc::Value::NoError()};
//                    }}}};
//   auto service = rpc::AsRPCService(plugin_b, greeter);                 // in component b
//   auto client = rpc::AsRPCClient(plugin_a, greeter, b_id, b_instance);  // in component a
//   auto [ctx, cancel] = sync::WithTimeout(parent, 5s);
//   auto results = client->Call(ctx, "Add", {rpc::Value::Of(2), rpc::Value::Of(3)});  // [5, nil]
//
// The interface description is a table of typed method entries that both sides share: only its
// entries can be invoked, each after its argument count and types are checked. A request carries
// the JSON array of the arguments after the context (null for none), a response the JSON array
// of the results; an error result travels as null (no error) or {} (an error), and a client
// decodes {} as a remote error, so a Call whose method failed returns at once instead of waiting
// out its context. A Call has no time limit of its own: the caller's context sets it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "holt-plugin-lib/pkg/holt/handlers.h"
#include "holt-plugin-lib/pkg/id/id.h"
#include "jex/jex.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"
#include "pkg/sync/rwmutex.h"

namespace zelk::holt_plugin_lib::pkg::holt {
class Plugin;
}  // namespace zelk::holt_plugin_lib::pkg::holt

namespace zelk::holt_plugin_lib::pkg::rpc {

// The value types of arguments and results. kJSON holds any JSON value (a record travels so).
enum class Type { kBool, kInt, kFloat, kString, kJSON, kError };

// One argument or result: `json` for the data types, `error` for kError (absent: no error).
struct Value {
  nlohmann::json json;
  std::optional<Error> error;

  static Value Of(nlohmann::json j) { return Value{std::move(j), std::nullopt}; }
  static Value NoError() { return Value{nullptr, std::nullopt}; }
  static Value Err(Error e) { return Value{nullptr, std::move(e)}; }
};

// The text of the remote error that a client decodes from an error result of {}.
inline constexpr char kRemoteError[] = "RPC method returned an error";

using Invoke = std::function<std::vector<Value>(const ::zelk::pkg::sync::Context& ctx,
                                                const std::vector<Value>& args)>;

struct Method {
  std::string name;
  std::vector<Type> args;  // after the context, which is never sent
  std::vector<Type> results;
  Invoke invoke = nullptr;  // the implementation, on the service side
};

struct InterfaceDescription {
  std::string package;
  std::string name;
  std::vector<Method> methods;

  const Method* Find(std::string_view method) const;
};

class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual Result<> SendMessage(const ::zelk::pkg::sync::Context& ctx,
                               const jex::JexMessage& msg) = 0;
};

class Client : public holt::RPCClient {
 public:
  // The results of `method` in the order of its description. An error result holds the remote
  // error when the service's method failed. "RPC call did not complete before timeout" when the
  // context ends first.
  virtual Result<std::vector<Value>> Call(const ::zelk::pkg::sync::Context& ctx,
                                          std::string_view method, std::vector<Value> args) = 0;
};

class Service : public holt::RPCService {};

std::shared_ptr<Client> NewClient(InterfaceDescription iface, std::shared_ptr<MessageSender> sender,
                                  id::ComponentID target, id::InstanceID instance);
std::shared_ptr<Service> NewService(InterfaceDescription iface,
                                    std::shared_ptr<MessageSender> sender);

// A client or service that sends through `plugin` and is registered with its message dispatch.
// Make them before the Plugin starts reading messages.
std::shared_ptr<Client> AsRPCClient(const std::shared_ptr<holt::Plugin>& plugin,
                                    InterfaceDescription iface, id::ComponentID target,
                                    id::InstanceID instance);
std::shared_ptr<Service> AsRPCService(const std::shared_ptr<holt::Plugin>& plugin,
                                      InterfaceDescription iface);

}  // namespace zelk::holt_plugin_lib::pkg::rpc
