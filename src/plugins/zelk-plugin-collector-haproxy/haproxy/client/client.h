// One HAProxy endpoint of the collector and the seam its statistics clients are written against.
// A client fetches the endpoint's statistics page as a stream of CSV text, which the caller reads
// to its end and closes.
//
//   client::Config ep = ...;                        // made by config::Parse
//   std::shared_ptr<HAProxyAPI> api = ep.Factory->Create(ep);
//   auto stream = api->Fetch();                     // socket, HTTP(S) or a canned page
//   log.With("endpoint", ep.SafeEndpoint());        // never the credentials
//
// A client keeps a copy of its endpoint and nothing else: every Fetch starts from nothing, and
// fetches may run on several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/errors/errors.h"
#include "pkg/netutil/url.h"

namespace zelk::plugins::haproxy::haproxy::client {

// A readable, closable byte stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to `n` bytes into `buf`; 0 at the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Releases what the stream holds; later reads give 0. Safe to call twice.
  virtual void Close() = 0;
};

// A stream over bytes in memory: a page that lives as long as the program (`page`), or a body the
// stream keeps (`owned`). Closing it ends the reading.
std::unique_ptr<Stream> MemoryStream(std::string_view page);
std::unique_ptr<Stream> MemoryStream(std::string owned);

class HAProxyAPI {
 public:
  virtual ~HAProxyAPI() = default;
  virtual Result<std::unique_ptr<Stream>> Fetch() = 0;
};

struct Config;

class HAProxyAPIClientCreator {
 public:
  virtual ~HAProxyAPIClientCreator() = default;
  virtual std::shared_ptr<HAProxyAPI> Create(const Config& endpoint) const = 0;
};

// One endpoint: its URL (user information included), its time-out (at least 1 ns) and the
// creator of the client its scheme selects.
struct Config {
  pkg::netutil::Url Endpoint;
  std::chrono::nanoseconds Timeout{0};
  std::shared_ptr<const HAProxyAPIClientCreator> Factory;

  // The URL without its user information and the "@" that ends it: what logs, requests and
  // metric namespaces show. A URL without user information comes back as it was written.
  std::string SafeEndpoint() const;
  // Everything that makes two endpoints share one client: the whole URL, credentials included,
  // and the time-out. Never logged.
  std::string ClientKey() const;
};

// What every client of the three kinds is made of: its own copy of the endpoint, and a creator
// without state of its own.
class endpointClient : public HAProxyAPI {
 protected:
  explicit endpointClient(Config cfg) : cfg_(std::move(cfg)) {}
  const Config cfg_;
};

template <typename Client>
std::shared_ptr<const HAProxyAPIClientCreator> NewCreatorOf() {
  struct creator final : HAProxyAPIClientCreator {
    std::shared_ptr<HAProxyAPI> Create(const Config& endpoint) const override {
      return std::make_shared<Client>(endpoint);
    }
  };
  return std::make_shared<const creator>();
}

}  // namespace zelk::plugins::haproxy::haproxy::client
