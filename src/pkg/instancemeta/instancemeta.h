// A client of the cloud instance-metadata service: a session asks for a token once, then reads
// metadata items ("instance-id", "instance-type", "placement/availability-zone") with it.
//
//   auto s = instancemeta::Session::New({.max_retries = 3, .request_timeout = 1s});
//   if (!s) return Fail(s.error());
//   Result<std::string> id = (*s)->GetMetadata("instance-id");
//
// The service answers at a link-local address on cloud instances only; elsewhere nothing answers
// there, so a session's waits are bounded: each request waits at most `request_timeout`, and a
// request that got no answer (or a 5xx or 429 one) is tried again at most `max_retries` times,
// after a pause that starts at `backoff` and doubles up to a second. A stop requested through
// `stop` ends a pause at once and gives no further try. The base address is
// ZELK_INSTANCE_METADATA_URL when that is set (tests point it at their own fake), else the
// service's link-local address.
//
// A Session is used by one thread at a time; make one per gathering.
//
// Where the service hands out no tokens (its token request answers 403, 404 or 405), items are
// read without one. The token is a secret: it never appears in an error text.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::pkg::instancemeta {

inline constexpr const char* kDefaultURL = "http://169.254.169.254";
inline constexpr const char* kURLVariable = "ZELK_INSTANCE_METADATA_URL";

// ZELK_INSTANCE_METADATA_URL when it is set and not empty, else kDefaultURL; without a trailing
// "/".
std::string BaseURL();

struct Options {
  // Empty: BaseURL().
  std::string base_url = {};
  // Tries after the first for a request that got no answer or a 5xx or 429 one; below 0 counts
  // as 0.
  int max_retries = 3;
  // Longest wait for one request, connection included.
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(1);
  // A kept-alive connection idle this long is closed.
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(1);
  // The first pause before a try again; each further pause doubles, up to 1 s.
  std::chrono::nanoseconds backoff = std::chrono::milliseconds(50);
  // Ends pauses at once and keeps further tries from starting.
  std::stop_token stop = {};
};

class Session {
 public:
  // Fails only when no HTTP client can be made for the options.
  static Result<std::unique_ptr<Session>> New(Options options);
  virtual ~Session() = default;

  // The text of metadata item `item` (a path below latest/meta-data/). A missing item fails with
  // "metadata item <item>: status 404".
  virtual Result<std::string> GetMetadata(std::string_view item) = 0;
};

}  // namespace zelk::pkg::instancemeta
