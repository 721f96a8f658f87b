// One bounded HTTP GET: http and https only (redirects too, at most 10 of them), a time limit and
// a cap on the body. Callers word their own errors from the typed failure.
//
//   auto got = pkg::httpget::Get(url, std::chrono::seconds(5), 1 << 20);
//   if (!got && got.error().kind == pkg::httpget::FailureKind::kTooLarge) ...
//   if (got) use(got->status, got->body);
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

namespace zelk::pkg::httpget {

enum class FailureKind {
  kNoHandle,  // no request could be made
  kTooLarge,  // the body passed the cap; the transfer was ended
  kTransfer,  // the transfer failed (refused, timed out, bad URL, protocol not allowed ...)
};

struct Failure {
  FailureKind kind;
  // What went wrong in the transfer, for kTransfer (empty otherwise).
  std::string message;
};

struct Response {
  long status = 0;
  std::string body;
};

// GET `url`, waiting at most `timeout` (at least 1 ms) and reading at most `max_bytes` of body.
// Any status comes back as a Response; the caller decides which ones it takes.
std::expected<Response, Failure> Get(const std::string& url, std::chrono::nanoseconds timeout,
                                     size_t max_bytes);

}  // namespace zelk::pkg::httpget
