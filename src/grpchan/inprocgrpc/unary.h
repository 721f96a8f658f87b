// Unary calls of the in-process channel. Internal to the channel.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "grpchan/channel.h"
#include "grpchan/inprocgrpc/channel.h"
#include "grpchan/inprocgrpc/cloner.h"
#include "grpchan/transport_stream.h"

namespace zelk::grpchan::inprocgrpc {

// What a unary handler reaches through its context. Headers and trailers leave together when the
// handler entry has returned; a handler's SendHeader only marks them as sent.
class UnaryServerTransportStream final : public ServerTransportStream {
 public:
  explicit UnaryServerTransportStream(std::string name) : name_(std::move(name)) {}

  std::string_view Method() const override { return name_; }
  Result<> SetHeader(const Metadata& md) override;
  Result<> SendHeader(const Metadata& md) override;
  Result<> SetTrailer(const Metadata& md) override;

  Metadata GetHeaders() const;
  Metadata GetTrailers() const;
  // Both directions count as sent from now on.
  void Finish();

 private:
  const std::string name_;
  mutable std::mutex mu_;
  Metadata hdrs_;
  bool hdrs_sent_ = false;
  Metadata tlrs_;
  bool tlrs_sent_ = false;
};

struct UnaryCallSpec {
  // The call context, with the credentials' metadata.
  pkg::sync::Context ctx{};
  std::string full_method{};
  HandlerEntry entry{};
  UnaryHandler handler = nullptr;
  std::shared_ptr<const UnaryServerInterceptor> interceptor{};
  std::shared_ptr<const Cloner> cloner{};
};

// Runs the handler on a pool thread and waits for its outcome or the end of the call's context.
Result<> RunUnary(UnaryCallSpec spec, const CallOptions& copts, const Message* request,
                  Message* response);

}  // namespace zelk::grpchan::inprocgrpc
