// Helpers shared by the tests of running instances and their registry: starting the test plugin
// program, reading its handshake, and recording the events instances emit. For tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "control/v1/plugin/available_plugin.h"
#include "control/v1/plugin/response.h"
#include "core/metric/namespace.h"
#include "pkg/gomit/event_controller.h"
#include "testing/v1testplugin/test_plugin.h"

namespace zelk::control::v1::plugin::testsupport {

using json = nlohmann::json;
using ::zelk::testing::v1testplugin::TestPlugin;

// Keeps every event emitted on the bus it is registered with.
class EventRecorder final : public pkg::gomit::Handler {
 public:
  // Takes the lock because events may be emitted on other threads than the one that reads them,
  // and wakes the callers blocked in WaitFor.
  void HandleGomitEvent(const pkg::gomit::Event& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Counts what has arrived so far. The number can grow right after the return, so use WaitFor
  // when a test expects an event that is still on its way.
  int Count(std::string_view ns) const {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e.Namespace() == ns ? 1 : 0;
    return n;
  }
  // Waits until `n` events of `ns` have arrived.
  bool WaitFor(std::string_view ns, int n,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    // The count is made afresh on each wake-up, since events of other namespaces notify too. The
    // lock is released while waiting, so that HandleGomitEvent can add events. The result is false
    // when the time runs out with fewer than `n`.
    return cv_.wait_for(lock, timeout, [&] {
      int got = 0;
      for (const auto& e : events_) got += e.Namespace() == ns ? 1 : 0;
      return got >= n;
    });
  }
  // Returns a copy, which the caller can walk without the lock while more events arrive.
  std::vector<pkg::gomit::Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Mutable, as is the condition variable, so that the const readers can lock and wait.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<pkg::gomit::Event> events_;
};

// A temporary folder removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zelk-routing-XXXXXX").string();
    // mkdtemp writes the name it chose over the X characters, so it needs the writable buffer of
    // `tmpl`.
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used because an exception must not leave a destructor.
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(std::string_view name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Without a plugin there is nothing to return, and ADD_FAILURE does not leave the function, so a
// failed start reports its reason and ends the whole test program.
inline TestPlugin StartPlugin(const json& behaviour,
                              const std::string& launch_arg = R"({"TLSEnabled":false})") {
  auto plugin = TestPlugin::Start(behaviour.dump(), launch_arg);
  if (!plugin) {
    ADD_FAILURE() << plugin.error().Text();
    std::abort();
  }
  return std::move(*plugin);
}

// A handshake that does not parse fails the test, but the response is returned as far as it was
// filled.
inline Response ResponseOf(const TestPlugin& plugin) {
  Response response;
  auto r = UnmarshalJSON(plugin.HandshakeLine(), response);
  EXPECT_TRUE(r) << r.error().Text();
  return response;
}

// The requests of one method in a call log.
inline std::vector<json> Calls(const std::string& log, std::string_view method, size_t at_least,
                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  std::vector<json> out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The log is read at least once, even with a timeout of zero. On timeout the calls found so far
  // are returned, so the caller has to check the size.
  do {
    // Each pass starts from an empty list, so a call seen in an earlier pass is not counted twice.
    out.clear();
    for (const auto& line :
         ::zelk::testing::v1testplugin::ReadCallLog(log, 0, std::chrono::milliseconds(0))) {
      // Parsing without exceptions turns a broken or half-written line into a discarded value,
      // which the is_object test below filters out.
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == method) out.push_back(j);
    }
    if (out.size() >= at_least) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return out;
}

// Makes a metric request with the fixed version 1.0.0 for tests in which only the namespace
// matters.
inline std::shared_ptr<core::metric::Metric> Requested(core::metric::Namespace ns) {
  auto m = std::make_shared<MetricType>();
  m->Namespace_ = std::move(ns);
  m->Version_ = pkg::semverutil::FromString("1.0.0").value();
  return m;
}

inline std::shared_ptr<core::metric::Metric> Requested(std::initializer_list<std::string_view> ns) {
  return Requested(core::metric::Namespace().AddStaticElements(ns));
}

}  // namespace zelk::control::v1::plugin::testsupport
