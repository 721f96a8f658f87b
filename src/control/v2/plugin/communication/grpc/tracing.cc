/*
 * Writes a pair of trace entries around a gRPC call, the first from the constructor of CallTrace
 * and the second from its destructor. The entry prepared at the start is kept and extended at the
 * end, so both carry the same request identifier.
 */
#include "control/v2/plugin/communication/grpc/tracing.h"

#include <openssl/evp.h>

#include <cstdint>
#include <limits>

#include <fmt/core.h>

#include "pkg/rand/rand.h"

namespace zelk::control::v2::plugin::communication::grpc {

namespace log = pkg::log;

std::string NewRequestID() {
  const std::string decimal =
      std::to_string(pkg::rand::Int64n(std::numeric_limits<int64_t>::max()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives a fixed identifier instead of an error; four bytes are needed below.
  if (EVP_Digest(decimal.data(), decimal.size(), digest, &len, EVP_sha256(), nullptr) != 1 ||
      len < 4) {
    return "00000000";
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
}

CallTrace::CallTrace(std::string_view request, ClientConn& conn) {
  const log::Entry base = log::Entry().With("_module", "grpc");
  // Leaves active_ false, which turns the setters and the destructor into no-ops.
  if (!base.Enabled(log::Level::kTrace)) return;
  active_ = true;
  // Only the address is kept, so the connection must outlive the trace.
  conn_ = &conn;
  entry_ = base.With("request", request)
               .With("request-id", NewRequestID())
               .With("grpc-transport", conn.Transport());
  entry_.With("conn-state", String(conn.GetState())).Trace("Will do gRPC call");
  // The clock starts after this entry is written, so the duration leaves out its cost.
  start_ = std::chrono::steady_clock::now();
}

CallTrace::~CallTrace() {
  if (!active_) return;
  log::Entry e = entry_.With("conn-state", String(conn_->GetState()))
                     .With("duration", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now() - start_));
  if (response_) e = e.With("grpc-resp", *response_);
  if (error_) e = e.With("grpc-error", *error_);
  e.Trace("Done gRPC call");
}

}  // namespace zelk::control::v2::plugin::communication::grpc
