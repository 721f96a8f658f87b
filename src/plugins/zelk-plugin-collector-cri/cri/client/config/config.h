// A task's runtime settings and the search for a live runtime socket.
//
//   StdLib sys;
//   Result<Config> cfg = Parse(task_json, sys, sys);   // {"address": "...", "timeout": "10s"}
//
// Parse reads the JSON over the defaults (no address, 15 s, insecure), then tries the configured
// address and the default runtime sockets in turn: the first path that is a socket somebody
// listens on becomes the address. A configured address that nobody answers stays when no default
// answers either; with neither, Parse fails with "address discovery failed".
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "zelk-nvutils/time/duration.h"

namespace zelk::plugins::cri::cri::client::config {

inline constexpr nvutils::time::Duration kDefaultTimeout{std::chrono::seconds(15)};

// The runtime sockets tried after the configured address, in this order.
inline constexpr std::array<std::string_view, 4> kDefaultEndpoints = {
    "unix:///var/run/dockershim.sock",
    "unix:///run/containerd/containerd.sock",
    "unix:///run/crio/crio.sock",
    "unix:///var/run/frakti.sock",
};

struct Config {
  // "unix://" and a socket path, or a bare socket path.
  std::string Address;
  // Bounds the connection set-up and every runtime call.
  nvutils::time::Duration Timeout = kDefaultTimeout;
  // Connect without transport security.
  bool Insecure = true;
};

// What a stat of a path tells the search.
struct FileInfo {
  mode_t Mode = 0;
  bool IsSocket() const;
};

class EndpointStater {
 public:
  virtual ~EndpointStater() = default;
  virtual Result<FileInfo> Stat(const std::string& path) = 0;
};

// An open connection; closing it is all the search does with it.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual Result<void> Close() = 0;
};

class EndpointDialer {
 public:
  virtual ~EndpointDialer() = default;
  // `network` is "unix" for a stream socket at the path `address`.
  virtual Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address,
                                             std::chrono::nanoseconds timeout) = 0;
};

// The operating system's: stat(2), which follows symbolic links, and a non-blocking connect(2)
// bounded by the time-out.
class StdLib : public EndpointStater, public EndpointDialer {
 public:
  Result<FileInfo> Stat(const std::string& path) override;
  Result<std::unique_ptr<Conn>> Dial(const std::string& network, const std::string& address,
                                     std::chrono::nanoseconds timeout) override;
};

// Reads the configuration and chooses the endpoint (see above). A reading error (malformed
// JSON, a value of the wrong kind, a bad duration) is returned as the reader gives it.
Result<Config> Parse(std::string_view raw, EndpointStater& stater, EndpointDialer& dialer);

}  // namespace zelk::plugins::cri::cri::client::config
