// A Docker Engine of the test program's own: dockerd started once per test program, on a socket,
// data root and exec root in a temporary folder, with an image made offline from busybox-static.
//
//   auto* engine = Engine::Shared();
//   if (!engine->usable()) GTEST_SKIP() << engine->why();
//   Result<std::string> id = engine->Run("zelk-web");   // busybox "sleep 3600", --network none
//   ... point the code under test at engine->socket() ...
//   engine->Remove(*id);
//
// The engine is started by the first call of Shared and stopped when the program ends: its
// containers are removed, dockerd is asked to stop (and killed when it will not within 20 s) and
// the folder is removed. It runs only where the test runs as root and dockerd and docker are on
// PATH; elsewhere usable() is false and why() says what is missing. No container gets a network:
// nothing it does reaches beyond the machine. Call Shared first from the test's main thread: a
// program that ends without its destructors still stops dockerd, which is told to stop when the
// thread that started it ends.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::testing::docker {

class Engine {
 public:
  // The image every container runs: busybox with its shell and tools under /bin.
  static constexpr const char* kImage = "local/busybox:1";

  // The program's engine, started on first use; never nullptr.
  static Engine* Shared();

  bool usable() const { return usable_; }
  // Why the engine cannot run here (empty when it can).
  const std::string& why() const { return why_; }
  // The engine's Unix socket.
  const std::string& socket() const { return socket_; }

  // Starts a detached container named `name` from kImage without a network, running `command`;
  // returns its full identifier.
  Result<std::string> Run(const std::string& name,
                          const std::vector<std::string>& command = {"sleep", "3600"});
  // What a container is started with beyond its name and command.
  struct RunOptions {
    std::vector<std::string> env = {};     // "NAME=value"
    std::vector<std::string> labels = {};  // "name=value"
    bool tty = false;                      // -t
    std::string log_driver = {};           // "none", "journald"; empty for the engine's default
    std::string memory = {};               // --memory ("64m"); empty for no limit
    int pids_limit = 0;                    // --pids-limit; 0 for no limit
    int cpu_shares = 0;                    // --cpu-shares; 0 for the engine's default
    std::string cpuset_cpus = {};          // --cpuset-cpus ("0", "0-1"); empty for every CPU
  };
  Result<std::string> RunWith(const std::string& name, const RunOptions& options,
                              const std::vector<std::string>& command = {"sleep", "3600"});
  // Removes a container, running or not.
  Result<void> Remove(const std::string& id_or_name);
  // Runs the docker client against this engine with `args`; its standard output, trimmed.
  Result<std::string> Docker(const std::vector<std::string>& args,
                             std::chrono::seconds timeout = std::chrono::seconds(60));

  // Stops dockerd (its containers stop with it) and starts it again on the same socket and data;
  // for tests of what happens while the engine is gone. The program's end stops it either way.
  Result<void> StopDaemon();
  Result<void> StartDaemon();

  ~Engine();

 private:
  Engine() = default;
  void Start();
  Result<void> Launch();

  bool usable_ = false;
  std::string why_;
  std::string dir_;
  std::string socket_;
  std::string dockerd_;
  struct Daemon;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace zelk::testing::docker
