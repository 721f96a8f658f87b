// The three token fields of the service are marked deprecated in the protocol, so their
// generated accessors carry [[deprecated]]. Callers that still must read and write them go
// through these, which keep the warning in this one place.
//
//   std::string token = plugins::AccessToken(response);
#pragma once

#include <string>
#include <utility>

#include "holt-api-public/holt-client/grpc/plugins.pb.h"

namespace quorvel::holtclient::plugins {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

inline const std::string& AccessToken(const GetAccessTokenResponse& r) { return r.access_token(); }
inline void SetAccessToken(GetAccessTokenResponse* r, std::string v) {
  r->set_access_token(std::move(v));
}
inline const std::string& IDToken(const GetIDTokenResponse& r) { return r.id_token(); }
inline void SetIDToken(GetIDTokenResponse* r, std::string v) { r->set_id_token(std::move(v)); }
inline const std::string& HoltClientID(const GetHoltClientIDResponse& r) {
  return r.holt_client_id();
}
inline void SetHoltClientID(GetHoltClientIDResponse* r, std::string v) {
  r->set_holt_client_id(std::move(v));
}

#pragma GCC diagnostic pop

}  // namespace quorvel::holtclient::plugins
