#include "testing/daemon/daemon.h"

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelk::testing::daemon {
namespace {

using namespace std::chrono_literals;

// A stand-in daemon that leaves a process behind writing into its output at full speed when it
// stops, as a daemon would whose plugin or helper outlives it: the stop still ends, with the
// stand-in's own status, once what the stand-in wrote has been read.
TEST(DaemonTest, AStopEndsThoughWhatTheDaemonLeftBehindGoesOnWritingIntoItsOutput) {
  // The writer gives up by itself after a minute should the test fail to stop it.
  const std::string script =
      "timeout 60 sh -c 'while :; do echo tick; done' & echo writer $!; "
      "trap 'exit 0' TERM; echo service started; while :; do sleep 0.05; done";
  Daemon d({"sh", "-c", script}, "unused.sock");
  ASSERT_TRUE(d.Started()) << d.Log().substr(0, 200);
  ASSERT_TRUE(d.WaitFor([](const std::vector<std::string>& lines) { return lines.size() > 100; },
                        kDeadline));
  pid_t writer = 0;
  for (const std::string& l : d.Lines()) {
    if (l.starts_with("writer ")) writer = std::stoi(l.substr(7));
  }
  ASSERT_GT(writer, 0);
  struct Stop {
    pid_t pid;
    ~Stop() { kill(pid, SIGTERM); }  // timeout passes it on; not ours to reap
  } stop{writer};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(d.Stop(), std::optional<int>(0));
  // Well inside the stop's own deadline, which would mark a stop that only ended by killing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kDeadline / 2);
}

}  // namespace
}  // namespace zelk::testing::daemon
