// Conversions between gRPC's types and grpchan's, shared by the client and the server adapter.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include "grpchan/metadata.h"
#include "grpchan/status.h"
#include "pkg/errors/errors.h"

namespace zelk::grpchan::grpcadapter {

Metadata FromGrpcMetadata(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& md);

// "ipv4:127.0.0.1:5000" to {"tcp", "127.0.0.1:5000"}; "unix:/path" to {"unix", "/path"}.
Addr FromGrpcPeer(const std::string& peer);

// The status as an error; std::nullopt for OK.
std::optional<Error> FromGrpcStatus(const ::grpc::Status& status);
// An error as a status: a status error keeps its code and message, any other error is Unknown
// with its text.
::grpc::Status ToGrpcStatus(const Error& err);

// Fails with "proto: cannot parse invalid wire-format data" when `m` or one of its sub-messages
// kept a field whose number the definition knows but which arrived with another wire type (the
// protobuf parser keeps such a field aside instead of failing).
Result<> CheckWireTypes(const ::google::protobuf::Message& m);

std::chrono::system_clock::time_point ToSystemTime(std::chrono::steady_clock::time_point t);
std::chrono::steady_clock::time_point ToSteadyTime(std::chrono::system_clock::time_point t);

}  // namespace zelk::grpchan::grpcadapter
