#include "grpchan/grpcadapter/convert.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>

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

Result<> CheckWireTypes(const ::google::protobuf::Message& m) {
  using ::google::protobuf::FieldDescriptor;
  const auto* desc = m.GetDescriptor();
  const auto* refl = m.GetReflection();
  const auto& unknown = refl->GetUnknownFields(m);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (desc->FindFieldByNumber(unknown.field(i).number()) != nullptr) {
      return Fail("proto: cannot parse invalid wire-format data");
    }
  }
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
