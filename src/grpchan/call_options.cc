/*
 * Builds single call options, folds a list of them into the one struct a transport reads, and
 * merges per-call credentials into the outgoing metadata. A transport is expected to run
 * GetCallOptions first and hand its result to ApplyPerRPCCreds and the Set methods. The output
 * options hold plain pointers into the caller's storage, which must stay alive until the call has
 * written to it.
 */
#include "grpchan/call_options.h"

#include <utility>

#include "grpchan/status.h"

namespace zelk::grpchan {

CallOption HeaderOption(Metadata* headers) {
  return CallOption{.kind = CallOption::Kind::kHeader, .metadata = headers};
}

CallOption TrailerOption(Metadata* trailers) {
  return CallOption{.kind = CallOption::Kind::kTrailer, .metadata = trailers};
}

CallOption PeerOption(Peer* peer) {
  return CallOption{.kind = CallOption::Kind::kPeer, .peer = peer};
}

CallOption PerRPCCredsOption(std::shared_ptr<PerRPCCredentials> creds) {
  return CallOption{.kind = CallOption::Kind::kPerRPCCredentials, .creds = std::move(creds)};
}

CallOption MaxCallRecvMsgSize(int bytes) {
  return CallOption{.kind = CallOption::Kind::kMaxRecvMsgSize, .size = bytes};
}

CallOption MaxCallSendMsgSize(int bytes) {
  return CallOption{.kind = CallOption::Kind::kMaxSendMsgSize, .size = bytes};
}

CallOption LocalPayloadsOption() { return CallOption{.kind = CallOption::Kind::kLocalPayloads}; }

// Each place gets its own copy; with no places registered this does nothing.
void CallOptions::SetHeaders(const Metadata& md) const {
  for (Metadata* place : headers) *place = md;
}

void CallOptions::SetTrailers(const Metadata& md) const {
  for (Metadata* place : trailers) *place = md;
}

void CallOptions::SetPeer(const Peer& p) const {
  for (Peer* place : peer) *place = p;
}

// Output places add up, whereas single values are overwritten: receive limits of 10 and then 20
// leave 20.
CallOptions GetCallOptions(const CallOptionList& opts) {
  CallOptions out;
  for (const CallOption& o : opts) {
    switch (o.kind) {
      case CallOption::Kind::kHeader:
        // Null places are dropped here, which lets the Set methods dereference without a check.
        if (o.metadata != nullptr) out.headers.push_back(o.metadata);
        break;
      case CallOption::Kind::kTrailer:
        if (o.metadata != nullptr) out.trailers.push_back(o.metadata);
        break;
      case CallOption::Kind::kPeer:
        if (o.peer != nullptr) out.peer.push_back(o.peer);
        break;
      case CallOption::Kind::kPerRPCCredentials:
        // A later option with null credentials also replaces earlier ones, leaving the call
        // without any.
        out.creds = o.creds;
        break;
      case CallOption::Kind::kMaxRecvMsgSize:
        out.max_recv = o.size;
        break;
      case CallOption::Kind::kMaxSendMsgSize:
        out.max_send = o.size;
        break;
      case CallOption::Kind::kLocalPayloads:
        out.local_payloads = true;
        break;
      case CallOption::Kind::kOther:
        break;
    }
  }
  return out;
}

Result<pkg::sync::Context> ApplyPerRPCCreds(const pkg::sync::Context& ctx, const CallOptions& copts,
                                            std::string_view uri, bool transport_secure) {
  if (!copts.creds) return ctx;
  // Tested before the credentials are asked, so a refused call never obtains their entries.
  if (copts.creds->RequireTransportSecurity() && !transport_secure) {
    return Fail(StatusError(Code::kUnauthenticated,
                            "transport: cannot send secure credentials on an insecure connection"));
  }
  auto entries = copts.creds->GetRequestMetadata(ctx, {std::string(uri)});
  if (!entries) return Fail(entries.error());
  if (entries->empty()) return ctx;
  Metadata joined;
  // Starts from a copy of what the context already carries; otherwise the metadata passed on would
  // hold only the credentials' entries.
  if (const Metadata* out = FromOutgoingContext(ctx)) joined = *out;
  for (const auto& [k, v] : *entries) joined.Append(k, v);
  return NewOutgoingContext(ctx, std::move(joined));
}

}  // namespace zelk::grpchan
