// A containerd of the test program's own: started once per test program with its root, state,
// socket and configuration in a temporary folder, with an image made offline from
// busybox-static, and pods made through its CRI service.
//
//   auto* ctd = Containerd::Shared();
//   if (!ctd->usable()) GTEST_SKIP() << ctd->why();
//   Result<std::string> id = ctd->Run("web", {.labels = {{"app", "web"}}});  // busybox sleep
//   ... point the code under test at ctd->address() ("unix://<socket>") ...
//   ctd->Stop(*id);                        // the container exits; its pod stays
//
// Each container runs in a pod of its own on the host network (there is no CNI here) and without
// a host name. The program's end removes every pod with its containers and shims, then stops
// containerd (killing it when it will not stop within 20 s) and removes the folder. containerd
// runs only where the test runs as root with containerd, ctr, runc and busybox installed;
// elsewhere usable() is false and why() says what is missing. Call Shared first from the test's
// main thread: containerd is started under `setpriv --pdeathsig`, so a program that ends without
// its destructors still stops it when that thread ends.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::testing::containerd {

class Containerd {
 public:
  // The image of the pods and their containers: busybox with its tools under /bin.
  static constexpr const char* kImage = "docker.io/local/busybox:1";
  // The containerd namespace CRI keeps its pods in.
  static constexpr const char* kNamespace = "k8s.io";

  // The program's containerd, started on first use; never nullptr.
  static Containerd* Shared();

  bool usable() const { return usable_; }
  const std::string& why() const { return why_; }
  // The socket path, and the endpoint "unix://<path>".
  const std::string& socket() const { return socket_; }
  std::string address() const { return "unix://" + socket_; }

  struct RunOptions {
    std::map<std::string, std::string> labels = {};
    std::map<std::string, std::string> annotations = {};
    std::vector<std::string> command = {"sleep", "3600"};
    // false leaves the container created, without a task.
    bool start = true;
  };
  // Makes a pod named `name` and a container of the same name in it; returns the container's id.
  // Names are unique within one program: containerd refuses a pod name it already holds.
  Result<std::string> Run(const std::string& name, const RunOptions& options);
  Result<std::string> Run(const std::string& name) { return Run(name, RunOptions{}); }
  // Stops a container at once (SIGKILL); it stays, exited.
  Result<void> Stop(const std::string& id);
  // Runs ctr against this containerd with `args`; its standard output.
  Result<std::string> Ctr(const std::vector<std::string>& args,
                          std::chrono::seconds timeout = std::chrono::seconds(60));

  // Stops containerd (pods and their containers go on running under their shims) and starts it
  // again on the same socket and state, for tests of what happens while it is gone.
  Result<void> StopDaemon();
  Result<void> StartDaemon();

  ~Containerd();

 private:
  Containerd() = default;
  void Start();
  Result<void> Launch();
  void RemovePods();

  bool usable_ = false;
  std::string why_;
  std::string dir_;
  std::string socket_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace zelk::testing::containerd
