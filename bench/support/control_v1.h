#pragma once

// A running plugin control v1 for the benchmarks: started on a temporary folder with the result
// cache off and a standard tag, the given test plugin programs loaded, and one task per metric
// count subscribed to the mock collector ("/zelk/mock/foo" with that "count").

#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "control/v1/control.h"
#include "core/cdata/tree.h"
#include "testing/controlv1/control_fixture.h"

namespace zelk::bench::support {

[[noreturn]] inline void Die(const std::string& program, const std::string& what) {
  std::cerr << program << ": " << what << "\n";
  std::exit(1);
}

// A loaded program: its launcher's name, the program and its environment (the fixture's MockEnv
// or PublisherEnv).
using V1Program = std::tuple<std::string, std::string, std::string>;

inline std::shared_ptr<control::v1::pluginControl> StartControlV1(
    const std::string& bench, testing::controlv1::TempDir& dir,
    const std::vector<V1Program>& programs) {
  namespace cv1 = testing::controlv1;
  auto cfg = cv1::TestConfig(dir.path());
  cfg->CacheExpiration = std::chrono::nanoseconds(0);
  cfg->Tags["/zelk"] = {{"site", "bench"}};
  auto control = control::v1::New(cfg);
  if (auto r = control->Start(); !r) Die(bench, r.error().Text());
  for (const auto& [name, program, env] : programs) {
    cv1::WriteLauncher(dir.path(), name, program, env);
    auto rp = core::NewRequestedPlugin(dir.File(name), "", std::nullopt, false);
    if (!rp) Die(bench, rp.error().Text());
    if (auto lp = control->Load(std::move(*rp)); !lp) Die(bench, lp.error()->Error());
  }
  return control;
}

// Subscribes a task "task-<n>" per count to the mock collector and the given publishers; returns
// the task ids by count.
inline std::map<int64_t, std::string> SubscribeMockTasks(
    const std::string& bench, control::v1::pluginControl& control,
    std::initializer_list<int64_t> counts, const core::SubscribedPlugins& publishers) {
  std::map<int64_t, std::string> tasks;
  for (int64_t n : counts) {
    core::cdata::ConfigDataTree tree;
    auto node = core::cdata::ConfigDataNode::New();
    node->AddItem("count", core::ctypes::ConfigValueInt{n});
    (void)tree.Add({"zelk", "mock", "foo"}, node);
    const std::string task = "task-" + std::to_string(n);
    auto errs =
        control.SubscribeDeps(task, testing::controlv1::Requested({"/zelk/mock/foo"}), publishers,
                              std::make_shared<const core::cdata::ConfigDataTree>(std::move(tree)));
    if (!errs.empty()) Die(bench, errs[0]->Error());
    tasks[n] = task;
  }
  return tasks;
}

}  // namespace zelk::bench::support
