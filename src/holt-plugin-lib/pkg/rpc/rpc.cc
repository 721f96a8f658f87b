#include "holt-plugin-lib/pkg/rpc/rpc.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/core.h>

#include "holt-plugin-lib/pkg/holt/plugin.h"
#include "pkg/json/json.h"
#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "pkg/uuid/uuid.h"

namespace zelk::holt_plugin_lib::pkg::rpc {
namespace {

namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;
namespace zjson = ::zelk::pkg::json;

constexpr char kContentType[] = "qv-jex-content-type";
constexpr char kRequest[] = "qv-holt-rpc-request";
constexpr char kResponse[] = "qv-holt-rpc-response";
constexpr char kDestination[] = "qv-jex-message-destination";
constexpr char kDestinationPluginID[] = "qv-jex-message-destination-plugin-id";
constexpr char kDestinationInstanceID[] = "qv-jex-message-destination-plugin-instance-id";
constexpr char kPackage[] = "qv-holt-rpc-package";
constexpr char kInterface[] = "qv-holt-rpc-interface";
constexpr char kMethod[] = "qv-holt-rpc-method";
constexpr char kCallID[] = "qv-holt-rpc-call-id";
constexpr char kCallerPluginID[] = "qv-vornclient-plugin-id";
constexpr char kCallerInstanceID[] = "qv-vornclient-plugin-instance-id";
constexpr char kLocalPlugin[] = "holt-client-local-plugin";

// The JSON kind as the decoders name it.
std::string Kind(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

const char* TypeName(Type t) {
  switch (t) {
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kFloat:
      return "float64";
    case Type::kString:
      return "string";
    case Type::kJSON:
      return "interface {}";
    case Type::kError:
      return "error";
  }
  return "?";
}

Result<Value> Decode(const nlohmann::json& j, Type t) {
  auto mismatch = [&] {
    return Failf("json: cannot unmarshal {} into Go value of type {}", Kind(j), TypeName(t));
  };
  switch (t) {
    case Type::kBool:
      if (!j.is_boolean()) return mismatch();
      break;
    case Type::kInt:
      if (!j.is_number_integer()) return mismatch();
      break;
    case Type::kFloat:
      if (!j.is_number()) return mismatch();
      break;
    case Type::kString:
      if (!j.is_string()) return mismatch();
      break;
    case Type::kJSON:
      break;
    case Type::kError:
      if (j.is_null()) return Value::NoError();
      // The wire form of an error is {}: the service's message is not carried.
      if (j.is_object()) return Value::Err(Error(kRemoteError));
      return mismatch();
  }
  return Value::Of(j);
}

Result<nlohmann::json> Encode(const Value& v, Type t) {
  if (t == Type::kError) {
    if (v.error) return nlohmann::json::object();
    return nullptr;
  }
  return v.json;
}

// The elements of a JSON array; null counts as an empty array.
Result<std::vector<nlohmann::json>> Split(std::string_view payload) {
  auto doc = zjson::Parse(payload);
  if (!doc) return Fail(doc.error());
  if (doc->is_null()) return std::vector<nlohmann::json>{};
  if (!doc->is_array()) {
    return Failf("json: cannot unmarshal {} into Go value of type []json.RawMessage", Kind(*doc));
  }
  return std::vector<nlohmann::json>(doc->begin(), doc->end());
}

Result<std::string> EncodeList(const std::vector<Value>& values, const std::vector<Type>& types,
                               bool null_when_empty) {
  if (values.size() != types.size()) {
    return Failf("expected {} values but got {}", types.size(), values.size());
  }
  if (values.empty() && null_when_empty) return std::string("null");
  nlohmann::json arr = nlohmann::json::array();
  for (size_t i = 0; i < values.size(); ++i) {
    auto e = Encode(values[i], types[i]);
    if (!e) return Fail(e.error());
    arr.push_back(std::move(*e));
  }
  return zjson::Marshal(arr);
}

class clientImpl final : public Client {
 public:
  clientImpl(InterfaceDescription iface, std::shared_ptr<MessageSender> sender,
             id::ComponentID target, id::InstanceID instance)
      : iface_(std::move(iface)),
        messageSender_(std::move(sender)),
        destinationPluginID_(std::move(target)),
        destinationInstanceID_(std::move(instance)) {}

  Result<std::vector<Value>> Call(const zsync::Context& ctx, std::string_view method,
                                  std::vector<Value> args) override {
    const Method* m = iface_.Find(method);
    if (m == nullptr) return Fail("invalid RPC method name");
    const std::string call_id = ::zelk::pkg::uuid::NewRandom();
    zlog::Entry lg = zlog::Entry()
                         .With("rpc-package", iface_.package)
                         .With("rpc-interface", iface_.name)
                         .With("rpc-method", std::string(method))
                         .With("rpc-destination-plugin-id", destinationPluginID_.String())
                         .With("rpc-destination-instance-id", destinationInstanceID_.String())
                         .With("rpc-call-id", call_id);
    lg.Trace("Calling RPC method from client");
    auto payload = EncodeList(args, m->args, true);
    if (!payload) {
      return Fail(Wrapf(payload.error(), "failed to marshal arguments, cannot issue RPC call: {}"));
    }
    auto h = jex::NewEmptyHeaders();
    h->AppendValue(kPackage, iface_.package);
    h->AppendValue(kInterface, iface_.name);
    h->AppendValue(kMethod, std::string(method));
    h->AppendValue(kCallID, call_id);
    h->AppendValue(kDestination, kLocalPlugin);
    h->AppendValue(kDestinationPluginID, destinationPluginID_.String());
    h->AppendValue(kDestinationInstanceID, destinationInstanceID_.String());
    h->AppendValue(kContentType, kRequest);

    zsync::Channel<std::vector<Value>> results(1);
    {
      std::lock_guard lock(callsToChannelsMutex_);
      callsToChannels_.emplace(call_id, results);
    }
    struct Unregister {
      clientImpl* self;
      const std::string& id;
      ~Unregister() {
        std::lock_guard lock(self->callsToChannelsMutex_);
        self->callsToChannels_.erase(id);
      }
    } unregister{this, call_id};

    if (auto r = messageSender_->SendMessage(ctx, jex::NewJexMessage(h, std::move(*payload))); !r) {
      return Fail(Wrapf(r.error(), "failed to issue RPC call: {}"));
    }
    std::optional<std::vector<Value>> got;
    if (zsync::Select().Recv(results, &got).Done(ctx).Run() == 1 || !got) {
      return Fail("RPC call did not complete before timeout");
    }
    return std::move(*got);
  }

  Result<bool> HandleResponse(const zsync::Context&, jex::JexMessage* msg) override {
    const auto& h = msg->Headers;
    if (!h) return false;
    auto call_id = h->GetValue(kCallID);
    if (!call_id) return false;
    auto iface = h->GetValue(kInterface);
    if (!iface) return Unexpected(iface.error());
    if (*iface != iface_.name) return false;
    auto package = h->GetValue(kPackage);
    if (!package) return Unexpected(package.error());
    auto method = h->GetValue(kMethod);
    if (!method) {
      return Unexpected(Wrapf(method.error(), "invalid rpc method header for RPC message: {}"));
    }
    if (!IsUUID(*call_id)) {
      return Unexpected(
          Error("failed to parse call identifier, failed to receive RPC call response: "
                "invalid UUID format"));
    }
    zlog::Entry lg = zlog::Entry()
                         .With("rpc-package", *package)
                         .With("rpc-interface", *iface)
                         .With("rpc-method", *method)
                         .With("rpc-destination-plugin-id", destinationPluginID_.String())
                         .With("rpc-destination-instance-id", destinationInstanceID_.String())
                         .With("rpc-call-id", *call_id);
    std::optional<zsync::Channel<std::vector<Value>>> ch;
    {
      std::shared_lock lock(callsToChannelsMutex_);
      if (auto it = callsToChannels_.find(*call_id); it != callsToChannels_.end()) ch = it->second;
    }
    if (!ch) {
      lg.With("call", *call_id)
          .Warn(
              "Unexpected result of a call. The RPC server was processing longer than call "
              "timeout.");
      return true;
    }
    lg.Trace("Received RPC result");
    const Method* m = iface_.Find(*method);
    if (m == nullptr) return Unexpected(Error("invalid RPC method name"));
    auto elems = Split(msg->Message);
    if (!elems) {
      return Unexpected(
          Wrapf(elems.error(), "failed to split JSON array of results of RPC calls: {}"));
    }
    if (elems->size() != m->results.size()) {
      return Unexpected(
          Errorf("mismatched number of received RPC results, expected {} but received {}",
                 m->results.size(), elems->size()));
    }
    std::vector<Value> values;
    for (size_t i = 0; i < elems->size(); ++i) {
      auto v = Decode((*elems)[i], m->results[i]);
      if (!v) {
        return Unexpected(Wrapf(v.error(), "failed to unmarshal a result of RPC call: {}"));
      }
      values.push_back(std::move(*v));
    }
    // Room for one list: a duplicate answer is dropped rather than waited on.
    ch->TrySend(std::move(values));
    return true;
  }

 private:
  static bool IsUUID(const std::string& s) {
    if (s.size() != 36) return false;
    for (size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        if (c != '-') return false;
      } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
        return false;
      }
    }
    return true;
  }

  InterfaceDescription iface_;
  std::shared_ptr<MessageSender> messageSender_;
  id::ComponentID destinationPluginID_;
  id::InstanceID destinationInstanceID_;
  std::map<std::string, zsync::Channel<std::vector<Value>>> callsToChannels_;
  mutable ::zelk::pkg::sync::RWMutex callsToChannelsMutex_;
};

class serviceImpl final : public Service {
 public:
  serviceImpl(InterfaceDescription iface, std::shared_ptr<MessageSender> sender)
      : iface_(std::move(iface)), client_(std::move(sender)) {}

  Result<bool> HandleRequest(const zsync::Context& ctx, jex::JexMessage* msg) override {
    const auto& h = msg->Headers;
    if (!h) return false;
    auto iface = h->GetValue(kInterface);
    if (!iface || *iface != iface_.name) return false;
    auto package = h->GetValue(kPackage);
    if (!package) return false;
    auto method_header = h->GetValue(kMethod);
    if (!method_header) {
      return Unexpected(
          Wrapf(method_header.error(), "invalid rpc method header for RPC message: {}"));
    }
    std::string method = *method_header;
    if (auto slash = method.rfind('/'); slash != std::string::npos)
      method = method.substr(slash + 1);
    auto caller = h->GetValue(kCallerPluginID);
    if (!caller) {
      return Unexpected(Wrapf(caller.error(), "invalid plugin id header for RPC message: {}"));
    }
    auto caller_instance = h->GetValue(kCallerInstanceID);
    if (!caller_instance) {
      return Unexpected(
          Wrapf(caller_instance.error(), "invalid instance id header for RPC message: {}"));
    }
    auto call_id = h->GetValue(kCallID);
    if (!call_id) {
      return Unexpected(Wrapf(call_id.error(), "invalid rpc call id header for RPC message: {}"));
    }
    zlog::Entry()
        .With("rpc-package", *package)
        .With("rpc-interface", *iface)
        .With("rpc-method", method)
        .With("rpc-caller-plugin-id", *caller)
        .With("rpc-caller-instance-id", *caller_instance)
        .With("rpc-call-id", *call_id)
        .Trace("Invoking RPC method from service");
    const Method* m = iface_.Find(method);
    if (m == nullptr || !m->invoke) return Unexpected(Error("invalid RPC method name"));
    auto elems = Split(msg->Message);
    if (!elems) {
      return Unexpected(
          Wrapf(elems.error(), "failed to split JSON array of arguments of RPC calls: {}"));
    }
    if (elems->size() != m->args.size()) {
      return Unexpected(
          Errorf("mismatched number of received RPC arguments, expected {} but received {}",
                 m->args.size(), elems->size()));
    }
    std::vector<Value> args;
    for (size_t i = 0; i < elems->size(); ++i) {
      auto v = Decode((*elems)[i], m->args[i]);
      if (!v) {
        return Unexpected(Wrapf(v.error(), "failed to unmarshal an argument of RPC call: {}"));
      }
      args.push_back(std::move(*v));
    }
    std::vector<Value> results = m->invoke(ctx, args);
    auto payload = EncodeList(results, m->results, false);
    if (!payload) {
      return Unexpected(Wrapf(payload.error(), "failed to marshal results of RPC call: {}"));
    }
    auto out = jex::NewEmptyHeaders();
    out->AppendValue(kPackage, *package);
    out->AppendValue(kInterface, *iface);
    out->AppendValue(kMethod, method);
    out->AppendValue(kCallID, *call_id);
    out->AppendValue(kDestination, kLocalPlugin);
    out->AppendValue(kDestinationPluginID, *caller);
    out->AppendValue(kDestinationInstanceID, *caller_instance);
    out->AppendValue(kContentType, kResponse);
    if (auto r = client_->SendMessage(ctx, jex::NewJexMessage(out, std::move(*payload))); !r) {
      return Unexpected(Wrapf(r.error(), "failed to send RPC response message: {}"));
    }
    return true;
  }

 private:
  InterfaceDescription iface_;
  std::shared_ptr<MessageSender> client_;
};

// The Plugin as the sender of its clients and services. The Plugin owns them, so they hold it
// weakly.
class PluginSender final : public MessageSender {
 public:
  explicit PluginSender(std::weak_ptr<holt::Plugin> p) : plugin_(std::move(p)) {}
  Result<> SendMessage(const zsync::Context& ctx, const jex::JexMessage& msg) override {
    auto p = plugin_.lock();
    if (!p) return Fail("plugin has ended");
    return p->SendMessage(ctx, msg);
  }

 private:
  std::weak_ptr<holt::Plugin> plugin_;
};

}  // namespace

const Method* InterfaceDescription::Find(std::string_view method) const {
  for (const auto& m : methods) {
    if (m.name == method) return &m;
  }
  return nullptr;
}

std::shared_ptr<Client> NewClient(InterfaceDescription iface, std::shared_ptr<MessageSender> sender,
                                  id::ComponentID target, id::InstanceID instance) {
  return std::make_shared<clientImpl>(std::move(iface), std::move(sender), std::move(target),
                                      std::move(instance));
}

std::shared_ptr<Service> NewService(InterfaceDescription iface,
                                    std::shared_ptr<MessageSender> sender) {
  return std::make_shared<serviceImpl>(std::move(iface), std::move(sender));
}

std::shared_ptr<Client> AsRPCClient(const std::shared_ptr<holt::Plugin>& plugin,
                                    InterfaceDescription iface, id::ComponentID target,
                                    id::InstanceID instance) {
  auto c = NewClient(std::move(iface), std::make_shared<PluginSender>(plugin), std::move(target),
                     std::move(instance));
  plugin->AddRPCClient(c);
  return c;
}

std::shared_ptr<Service> AsRPCService(const std::shared_ptr<holt::Plugin>& plugin,
                                      InterfaceDescription iface) {
  auto s = NewService(std::move(iface), std::make_shared<PluginSender>(plugin));
  plugin->AddRPCService(s);
  return s;
}

}  // namespace zelk::holt_plugin_lib::pkg::rpc
