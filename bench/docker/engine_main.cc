// zelk-bench-dockerengine: testing/docker's Docker Engine for the benchmark scripts, which cannot
// link it. It starts the engine (dockerd with its own data root, exec root and socket in a fresh
// temporary folder, no bridge, no iptables, the offline busybox image local/busybox:1), prints
//
//   socket=<path of the engine's socket> image=local/busybox:1
//
// as its only line of standard output, and keeps the engine until it gets SIGTERM, SIGINT or
// SIGHUP; then it removes the engine's containers, stops dockerd and removes the folder. Should
// the program die without that, dockerd is told to stop by the kernel (testing/docker starts it
// that way). It ends with status 2, the reason on standard error, where no engine can run here
// (not root, dockerd, docker or busybox missing).
#include <signal.h>

#include <cstdio>
#include <cstring>

#include "testing/docker/engine.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
    std::fprintf(help ? stdout : stderr,
                 "usage: zelk-bench-dockerengine\n"
                 "Starts a private Docker Engine (testing/docker) for a benchmark script, prints\n"
                 "\"socket=<path> image=<image>\" on standard output and keeps it until SIGTERM,\n"
                 "SIGINT or SIGHUP, then removes its containers and stops it.\n");
    return help ? 0 : 2;
  }
  // The engine first and from this thread: dockerd is told to stop when its starting thread ends,
  // and it must not inherit the blocked signals below.
  auto* engine = zelk::testing::docker::Engine::Shared();
  if (!engine->usable()) {
    std::fprintf(stderr, "zelk-bench-dockerengine: %s\n", engine->why().c_str());
    return 2;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::printf("socket=%s image=%s\n", engine->socket().c_str(),
              zelk::testing::docker::Engine::kImage);
  std::fflush(stdout);
  int got = 0;
  sigwait(&stop, &got);
  std::fprintf(stderr, "zelk-bench-dockerengine: %s, stopping the engine\n", strsignal(got));
  return 0;  // the engine's destructor removes the containers and stops dockerd
}
