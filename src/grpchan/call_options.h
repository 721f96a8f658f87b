// Options of one call: where the caller wants the response headers, trailers and peer put,
// per-call credentials and message-size limits.
//
//   grpchan::Metadata headers, trailers;
//   auto resp = client.Ping(ctx, req, {grpchan::HeaderOption(&headers),
//                                      grpchan::TrailerOption(&trailers)});
//
// The places belong to the caller and are written on the caller's thread before the call (the
// peer) or before it returns (headers and trailers, also when the call fails).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grpchan/metadata.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace zelk::grpchan {

// Credentials that add metadata to every call they go with.
class PerRPCCredentials {
 public:
  virtual ~PerRPCCredentials() = default;
  // The entries to send with a call to `uri` (for the in-process channel "inproc:0/<service>/<m>").
  virtual Result<std::map<std::string, std::string>> GetRequestMetadata(
      const pkg::sync::Context& ctx, const std::vector<std::string>& uri) = 0;
  // True when the entries may only travel over a secure transport.
  virtual bool RequireTransportSecurity() const = 0;
};

struct CallOption {
  enum class Kind {
    kHeader,
    kTrailer,
    kPeer,
    kPerRPCCredentials,
    kMaxRecvMsgSize,
    kMaxSendMsgSize,
    kLocalPayloads,
    kOther
  };
  Kind kind = Kind::kOther;
  Metadata* metadata = nullptr;
  Peer* peer = nullptr;
  std::shared_ptr<PerRPCCredentials> creds{};
  int size = 0;
};

using CallOptionList = std::vector<CallOption>;

CallOption HeaderOption(Metadata* headers);
CallOption TrailerOption(Metadata* trailers);
CallOption PeerOption(Peer* peer);
CallOption PerRPCCredsOption(std::shared_ptr<PerRPCCredentials> creds);
CallOption MaxCallRecvMsgSize(int bytes);
CallOption MaxCallSendMsgSize(int bytes);
// The caller of a stream takes and sends local payloads (grpchan::LocalPayload) where the stream's
// other end does too; transports between processes leave it unused.
CallOption LocalPayloadsOption();

// What a channel takes from a call's options.
struct CallOptions {
  std::vector<Metadata*> headers;
  std::vector<Metadata*> trailers;
  std::vector<Peer*> peer;
  // Of several credentials options the last one counts.
  std::shared_ptr<PerRPCCredentials> creds;
  // Recorded, not enforced.
  std::optional<int> max_recv;
  std::optional<int> max_send;
  bool local_payloads = false;

  // Store into every place of their kind.
  void SetHeaders(const Metadata& md) const;
  void SetTrailers(const Metadata& md) const;
  void SetPeer(const Peer& p) const;
};

CallOptions GetCallOptions(const CallOptionList& opts);

// Asks the call's credentials (when set) for their entries and returns a context whose outgoing
// metadata has them joined after its own (keys in lower case). Their error is the call's error.
// Credentials that require transport security are refused on an insecure transport with
// Unauthenticated (16), so that they never travel in the clear.
Result<pkg::sync::Context> ApplyPerRPCCreds(const pkg::sync::Context& ctx, const CallOptions& copts,
                                            std::string_view uri, bool transport_secure);

}  // namespace zelk::grpchan
