// The tol plugin program as a user meets it: loaded into the built daemon with the client, listed
// with its version, running a task that names no sub-collector, stopped and started again, and
// unloaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/daemon/daemon.h"
#include "testing/daemon/fixture.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::tests::tol {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::support::Eventually;
using namespace std::chrono_literals;

// A version-2 task runs the program found by its binary name in the plugin path.
class TolE2E : public daemon::ProgramsFixture {
 protected:
  TolE2E() : ProgramsFixture(ZELK_TOLZELKD_PATH, ZELK_TOLZELK_PATH, {ZELK_TOL_PATH}) {}

  // The task's collections so far, from its details.
  int64_t Hits(const std::string& id) {
    auto r = d_->Do("GET", "/v2/tasks/" + id);
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    last_details_ = r.body;
    const nlohmann::json* task = doc.is_object() && doc.contains("body") ? &doc["body"] : &doc;
    return task->is_object() ? task->value("hit_count", int64_t{0}) : -1;
  }

  // The first five cells of the plugin list's row of tol (name, type, API, version, runtime),
  // blank-separated; empty when tol is not listed.
  std::string Listed() {
    auto list = Client({"plugin", "list"});
    EXPECT_EQ(list.status, 0) << list.out;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream cells(line);
      std::vector<std::string> words;
      for (std::string w; words.size() < 5 && cells >> w;) words.push_back(w);
      if (words.empty() || words[0] != "tol") continue;
      std::string out;
      for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
      return out;
    }
    return "";
  }

  // How many lines the daemon logged at error level.
  size_t ErrorLines() {
    size_t n = 0;
    for (const auto& line : d_->Lines()) {
      if (line.find("level=error") != std::string::npos) ++n;
    }
    return n;
  }

  std::string last_details_;
};

TEST_F(TolE2E, LoadRunStopStartAndUnload) {
  ASSERT_TRUE(d_->Started()) << d_->Log();
  // A load starts the plugin under the sanitizers, which on a busy machine takes a while.
  auto load = Client({"--timeout", "60s", "plugin", "load", ZELK_TOL_PATH});
  ASSERT_EQ(load.status, 0) << load.out << d_->Log();
  auto loaded = nlohmann::json::parse(load.out, nullptr, false);
  ASSERT_TRUE(loaded.is_array() && loaded.size() == 1) << load.out;
  EXPECT_EQ(loaded[0]["loaded_plugin"]["name"], "tol") << load.out;
  EXPECT_EQ(loaded[0]["loaded_plugin"]["version"], "0.0.0") << load.out;
  EXPECT_EQ(loaded[0]["loaded_plugin"]["type"], "collector") << load.out;
  EXPECT_EQ(loaded[0]["plugin_api_version"], "PluginsV2") << load.out;

  const std::string task =
      "version: 2\n"
      "schedule:\n"
      "  type: simple\n"
      "  interval: 1s\n"
      "plugins:\n"
      "  - plugin_name: tol\n"
      "    binary_name: tol\n"
      "    config: {}\n"
      "    publish:\n"
      "      - plugin_name: file\n"
      "        config:\n"
      "          file: " +
      dir_.File("out.json") + "\n";
  const std::string id = Create("task", task);
  ASSERT_NE(id, "");

  // The task's collections go on; the plugin runs for it, and only while it runs.
  ASSERT_TRUE(Eventually([&] { return Hits(id) >= 2; }, 60s)) << last_details_ << d_->Log();
  EXPECT_EQ(Listed(), "tol collector PluginsV2 0.0.0 local");
  EXPECT_EQ(Client({"task", "stop", id}).out, "Task stopped\n");
  EXPECT_EQ(Listed(), "");
  const int64_t stopped_at = Hits(id);
  auto start = Client({"task", "start", id});
  EXPECT_EQ(start.status, 0) << start.out;
  EXPECT_TRUE(Eventually([&] { return Hits(id) >= stopped_at + 2; }, 60s))
      << last_details_ << d_->Log();
  EXPECT_EQ(Listed(), "tol collector PluginsV2 0.0.0 local");
  EXPECT_EQ(Client({"task", "stop", id}).out, "Task stopped\n");
  EXPECT_EQ(Client({"task", "remove", id}).out, "Task removed\n");
  EXPECT_EQ(Listed(), "");
  EXPECT_EQ(ErrorLines(), 0) << d_->Log();
  EXPECT_EQ(d_->Stop(), std::optional<int>(0)) << d_->Log();
}

}  // namespace
}  // namespace zelk::tests::tol
