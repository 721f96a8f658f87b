// `is_healthy` is marked deprecated in the protocol, so its generated accessors carry
// [[deprecated]]; callers that must touch it go through these.
#pragma once

#include "holt-api-public/holt-client/messages/health_check.pb.h"

namespace quorvel::holtclient::messages {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

inline bool IsHealthy(const HealthCheckResponse& r) { return r.is_healthy(); }
inline void SetIsHealthy(HealthCheckResponse* r, bool v) { r->set_is_healthy(v); }

#pragma GCC diagnostic pop

}  // namespace quorvel::holtclient::messages
