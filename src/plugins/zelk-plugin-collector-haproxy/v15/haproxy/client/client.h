// One HAProxy statistics endpoint of a task and the seam its sources are written against: a
// source fetches the statistics CSV of its endpoint as a stream the caller reads to its end and
// closes.
//
//   client::Config ep = ...;                          // completed by config::Parse
//   auto api = ep.Factory->Create(ep);
//   auto stream = api->Fetch();                        // HTTP(S), the stats socket or a sample
//   log.With("endpoint", ep.SafeEndpoint());           // never the credentials
//
// Sources hold their own copy of the endpoint and no other state, so fetches of different
// endpoints run side by side.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"
#include "pkg/netutil/url.h"

namespace zelk::plugins::haproxy::client {

// A readable, closable byte stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to `n` bytes into `buf`; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases what the stream holds; later reads end. Safe to call twice.
  virtual void Close() = 0;
};

// A stream over bytes held in memory; closing it drops nothing the caller needs.
std::unique_ptr<Stream> StringStream(std::string body);

class HAProxyAPI {
 public:
  virtual ~HAProxyAPI() = default;
  virtual Result<std::unique_ptr<Stream>> Fetch() = 0;
};

struct Config;

class HAProxyAPIClientCreator {
 public:
  virtual ~HAProxyAPIClientCreator() = default;
  virtual std::unique_ptr<HAProxyAPI> Create(const Config& endpoint) const = 0;
};

// An endpoint as configured ("url", "username", "password", "timeout" in nanoseconds) and as
// completed by config::Parse (`Endpoint` with the credentials as its user information, the
// source creator of its scheme).
struct Config {
  std::string URL;
  std::string Username;
  std::string Password;
  int64_t Timeout = 0;
  pkg::netutil::Url Endpoint;
  std::shared_ptr<const HAProxyAPIClientCreator> Factory;

  // The URL without its user information: what is requested and what logs show. An "@" of the
  // path or query stays.
  std::string SafeEndpoint() const;
  // SafeEndpoint with every run of ( ) < > [ ] blank ! @ # $ % ^ & * = ; " ' / : ? made one "_",
  // for one element of a metric namespace.
  std::string SafeEndpointForNamespace() const;
  std::chrono::nanoseconds timeout() const { return std::chrono::nanoseconds(Timeout); }
};

}  // namespace zelk::plugins::haproxy::client
