/*
 * Runs the test plugin program as a child process and splits its standard output into the lines
 * before the handshake, the handshake, and what follows. Start builds on Spawn and reads up to the
 * first line that opens with a brace; ReadLines then goes on from there on the same output. Loops
 * turn their timeout into one deadline first, so many short reads cannot stretch the total wait.
 */
#include "testing/v1testplugin/test_plugin.h"

#include <algorithm>
#include <fstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

namespace zelk::testing::v1testplugin {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kBehaviourVariable[] = "ZELK_TEST_PLUGIN";

// Rounds up, so 0.4 ms left still gives a wait of 1 ms; once the deadline has passed the result is
// 0, not a negative time.
std::chrono::milliseconds Remaining(Clock::time_point deadline) {
  return std::max(std::chrono::milliseconds(0),
                  std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
}

}  // namespace

std::string TestPluginPath() { return ZELK_V1_TEST_PLUGIN_PATH; }

TestPlugin::TestPlugin(process::Process child) : child_(std::move(child)) {}

Result<TestPlugin> TestPlugin::Spawn(const std::string& behaviour, const std::string& launch_arg) {
  std::vector<std::string> argv = {TestPluginPath()};
  if (!launch_arg.empty()) argv.push_back(launch_arg);
  // Without a behaviour the program runs on its defaults, never on the test's own variable.
  std::vector<std::string> env = {behaviour.empty()
                                      ? std::string(kBehaviourVariable)
                                      : std::string(kBehaviourVariable) + "=" + behaviour};
  auto child = process::Process::Spawn(
      argv,
      {.env = std::move(env), .stderr_mode = process::StderrMode::kInherit, .search_path = false});
  if (!child) return Unexpected(child.error());
  return TestPlugin(std::move(*child));
}

Result<TestPlugin> TestPlugin::Start(const std::string& behaviour, const std::string& launch_arg,
                                     std::chrono::milliseconds handshake_timeout) {
  auto spawned = Spawn(behaviour, launch_arg);
  if (!spawned) return spawned;
  TestPlugin& p = *spawned;
  const auto deadline = Clock::now() + handshake_timeout;
  for (;;) {
    std::optional<std::string> line = p.child_.ReadLine(Remaining(deadline));
    if (!line) {
      // Standard output ended: the process is ending, so give it the rest of the time to end.
      if (auto status =
              p.Wait(p.child_.StdoutEnded() ? Remaining(deadline) : std::chrono::milliseconds(0))) {
        // The test above is for a status being present, not for its value, so a process that exits
        // with 0 before its handshake fails here too.
        return Failf("test plugin ended with status {} before its handshake", *status);
      }
      return Fail("no handshake from the test plugin in time");
    }
    // The first character alone decides. The line is stored unparsed, so broken JSON still counts
    // as the handshake and shows up later in ListenAddress.
    if (line->starts_with("{")) {
      p.handshake_ = std::move(*line);
      return spawned;
    }
    p.before_.push_back(std::move(*line));
  }
}

TestPlugin::TestPlugin(TestPlugin&& other) noexcept = default;
TestPlugin& TestPlugin::operator=(TestPlugin&& other) noexcept = default;
TestPlugin::~TestPlugin() = default;

std::string TestPlugin::ListenAddress() const {
  // With exceptions off, malformed text or an empty handshake (after a bare Spawn) parses to a
  // discarded value, which is no object and so gives "".
  auto doc = nlohmann::json::parse(handshake_, nullptr, false);
  if (!doc.is_object() || !doc.contains("ListenAddress") || !doc["ListenAddress"].is_string()) {
    return "";
  }
  return doc["ListenAddress"].get<std::string>();
}

void TestPlugin::Signal(int sig) const { child_.Signal(sig); }

void TestPlugin::Kill() { child_.Kill(); }

std::optional<int> TestPlugin::Wait(std::chrono::milliseconds timeout) {
  return child_.Wait(timeout);
}

std::vector<std::string> TestPlugin::ReadLines(size_t count, std::chrono::milliseconds timeout) {
  std::vector<std::string> lines;
  const auto deadline = Clock::now() + timeout;
  // A timeout or the end of output returns the lines read so far, so callers must check the size.
  while (lines.size() < count) {
    std::optional<std::string> line = child_.ReadLine(Remaining(deadline));
    if (!line) break;
    lines.push_back(std::move(*line));
  }
  return lines;
}

std::vector<std::string> ReadCallLog(const std::string& path, size_t count,
                                     std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    std::vector<std::string> lines;
    // The file is opened afresh each round because the program may not have created it yet; a
    // failed open reads as no lines.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Checked after reading, so even a zero timeout gets one full read. The result can hold more
    // than `count` lines.
    if (lines.size() >= count || Clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zelk::testing::v1testplugin
