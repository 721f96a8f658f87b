// The tree's one client of the Docker Engine API, over the engine's Unix socket. It lists the
// running containers now; reading a container, its logs and the engine's events join it later.
//
//   auto c = docker::Client::New({.socket = "/var/run/docker.sock"});
//   if (!c) return Fail(c.error());
//   Result<std::vector<docker::Container>> running = (*c)->ContainerList();
//   for (const auto& k : *running) use(k.ID, k.Names, k.Image);
//
// Guarantees a caller relies on:
// - Every call waits at most Options::timeout for the engine's whole answer (30 s by default),
//   so a hung engine never holds a caller for longer.
// - A Client may be used from any number of threads at once; it keeps its connection to the
//   socket open between calls.
// - An engine that answers with an error status fails the call with the engine's own message
//   ("Error response from daemon: <message>"); a socket nobody listens on fails with the
//   transport's text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::docker {

inline constexpr const char* kDefaultSocket = "/var/run/docker.sock";

struct Options {
  // The engine's Unix socket.
  std::string socket = kDefaultSocket;
  // Longest wait for one call, answer included.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

// One container as the engine lists it.
struct Container {
  std::string ID{};                  // 64 lower-case hexadecimal characters
  std::vector<std::string> Names{};  // as the engine keeps them, each with a leading "/"
  std::string Image{};               // the image as the container was created from it
  std::string ImageID{};             // "sha256:..."
  std::string State{};               // "running", "exited", ...

  // The container's own name without the leading "/" ("web-1", as `docker ps` shows it);
  // empty for a container the engine lists without a name.
  std::string Name() const;
};

struct ListOptions {
  // Stopped containers too; the running ones only by default.
  bool all = false;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(Options options = {});
  virtual ~Client() = default;

  // The containers, newest first as the engine orders them.
  virtual Result<std::vector<Container>> ContainerList(const ListOptions& options = {}) = 0;
};

}  // namespace zelk::pkg::docker
