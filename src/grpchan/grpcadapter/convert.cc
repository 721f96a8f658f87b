#include "grpchan/grpcadapter/convert.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zelk::grpchan::grpcadapter {

Metadata FromGrpcMetadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& md) {
  Metadata out;
  for (const auto& [k, v] : md) {
    out.Append(std::string_view(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return out;
}

Addr FromGrpcPeer(const std::string& peer) {
  const size_t colon = peer.find(':');
  if (colon == std::string::npos) return Addr{.network = "tcp", .address = peer};
  const std::string scheme = peer.substr(0, colon);
  std::string rest = peer.substr(colon + 1);
  if (scheme == "ipv4" || scheme == "ipv6") return Addr{.network = "tcp", .address = rest};
  return Addr{.network = scheme, .address = rest};
}

std::optional<Error> FromGrpcStatus(const ::grpc::Status& status) {
  if (status.ok()) return std::nullopt;
  return StatusError(static_cast<Code>(status.error_code()), status.error_message());
}

::grpc::Status ToGrpcStatus(const Error& err) {
  if (!IsStatus(err)) return ::grpc::Status(::grpc::StatusCode::UNKNOWN, err.Text());
  return ::grpc::Status(static_cast<::grpc::StatusCode>(CodeOf(err)), MessageOf(err));
}

namespace {

constexpr std::string_view kInvalidWire = "proto: cannot parse invalid wire-format data";

// The walk over every message field the reflection lists, including extensions and every map:
// for messages that may carry extensions and for messages not generated from a definition.
Result<> CheckListedFields(const ::google::protobuf::Message& m);

// Whether `m`'s own unknown fields hold a number its definition knows.
bool HasKnownUnknown(const ::google::protobuf::Message& m,
                     const ::google::protobuf::Descriptor* desc,
                     const ::google::protobuf::Reflection* refl) {
  const auto& unknown = refl->GetUnknownFields(m);
  if (unknown.empty()) return false;
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (desc->FindFieldByNumber(unknown.field(i).number()) != nullptr) return true;
  }
  return false;
}

}  // namespace

namespace {

// The message fields of a generated type that the check descends into. The generated parser
// reads each map entry into the map and drops the entry itself, so unknown fields survive only
// inside map values that are messages; reading a map through the reflection copies it into
// entries, which only such maps need.
std::vector<const ::google::protobuf::FieldDescriptor*> MessageFields(
    const ::google::protobuf::Descriptor* desc) {
  using ::google::protobuf::FieldDescriptor;
  std::vector<const FieldDescriptor*> out;
  for (int i = 0; i < desc->field_count(); ++i) {
    const FieldDescriptor* f = desc->field(i);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_map() &&
        f->message_type()->map_value()->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      continue;
    }
    out.push_back(f);
  }
  return out;
}

// Generated types live as long as the process, so their fields are worked out once per thread.
const std::vector<const ::google::protobuf::FieldDescriptor*>& GeneratedMessageFields(
    const ::google::protobuf::Descriptor* desc) {
  thread_local std::unordered_map<const ::google::protobuf::Descriptor*,
                                  std::vector<const ::google::protobuf::FieldDescriptor*>>
      known;
  auto it = known.find(desc);
  if (it == known.end()) it = known.emplace(desc, MessageFields(desc)).first;
  return it->second;
}

}  // namespace

Result<> CheckWireTypes(const ::google::protobuf::Message& m) {
  const auto* desc = m.GetDescriptor();
  const auto* refl = m.GetReflection();
  if (HasKnownUnknown(m, desc, refl)) return Fail(std::string(kInvalidWire));
  // Types built at run time or open to extensions keep to the general walk.
  if (desc->extension_range_count() > 0 ||
      refl->GetMessageFactory() != ::google::protobuf::MessageFactory::generated_factory()) {
    return CheckListedFields(m);
  }
  for (const auto* f : GeneratedMessageFields(desc)) {
    if (f->is_repeated()) {
      const int n = refl->FieldSize(m, f);
      for (int j = 0; j < n; ++j) {
        if (auto ok = CheckWireTypes(refl->GetRepeatedMessage(m, f, j)); !ok) return ok;
      }
    } else if (refl->HasField(m, f)) {
      if (auto ok = CheckWireTypes(refl->GetMessage(m, f)); !ok) return ok;
    }
  }
  return {};
}

namespace {

Result<> CheckListedFields(const ::google::protobuf::Message& m) {
  using ::google::protobuf::FieldDescriptor;
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  refl->ListFields(m, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_repeated()) {
      const int n = refl->FieldSize(m, f);
      for (int j = 0; j < n; ++j) {
        if (auto ok = CheckWireTypes(refl->GetRepeatedMessage(m, f, j)); !ok) return ok;
      }
    } else if (auto ok = CheckWireTypes(refl->GetMessage(m, f)); !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace

std::chrono::system_clock::time_point ToSystemTime(std::chrono::steady_clock::time_point t) {
  const auto left = t - std::chrono::steady_clock::now();
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

std::chrono::steady_clock::time_point ToSteadyTime(std::chrono::system_clock::time_point t) {
  const auto left = t - std::chrono::system_clock::now();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(left);
}

}  // namespace zelk::grpchan::grpcadapter
