// A test fixture whose daemon runs plugin programs found in its plugin path, as version-2 tasks
// do: PluginArgs on the fixture's own folder, the plugin path a folder of links to the programs,
// and the client at hand.
//
//   class MyE2E : public daemon::ProgramsFixture {
//    protected:
//     MyE2E() : ProgramsFixture(ZELK_TOLZELKD_PATH, ZELK_TOLZELK_PATH, {ZELK_MY_PATH}) {}
//   };
//   TEST_F(MyE2E, Runs) {
//     ASSERT_TRUE(d_->Started()) << d_->Log();
//     ASSERT_TRUE(Load({ZELK_MY_PATH}));
//     const std::string id = Create("task", yaml);
//   }
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/daemon/daemon.h"
#include "testing/daemon/metrics_service.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace zelk::testing::daemon {

class ProgramsFixture : public ::testing::Test {
 protected:
  // The daemon `tolzelkd` (not yet started: Started() waits for it) with the plugin path
  // "bin" of the folder, holding a link to each of `programs`; the client is `tolzelk`.
  ProgramsFixture(const std::string& tolzelkd, std::string tolzelk,
                  const std::vector<std::string>& programs,
                  const process::Options& options = Env());

  // The client's run with `args`; fails the test when it could not run.
  process::Output Client(std::vector<std::string> args);
  // Loads `programs` with the client (Daemon::LoadPlugins).
  ::testing::AssertionResult Load(const std::vector<std::string>& programs);
  // Creates a task from `yaml`, written to "<name>.yaml" of the folder; its id, or "" (and a
  // failure of the test) when it was not created.
  std::string Create(const std::string& name, const std::string& yaml);

  support::TempDir dir_;
  std::optional<Daemon> d_;
  const std::string tolzelk_;
};

namespace internal {
// Started before the fixture's daemon, whose environment names it.
struct StartedMetricsService {
  Result<std::unique_ptr<MetricsService>> service_ = MetricsService::Start();
};
}  // namespace internal

// A ProgramsFixture whose daemon's plugins publish to a MetricsService of its own (`service_`),
// for the suites that run an example task both as it stands, through the metrics publisher
// program, and into the test file publisher. SetUp checks the service, waits for the daemon and
// loads `programs`.
class PublishingFixture : protected internal::StartedMetricsService, public ProgramsFixture {
 protected:
  PublishingFixture(const std::string& tolzelkd, std::string tolzelk,
                    std::vector<std::string> programs);
  void SetUp() override;

 private:
  const std::vector<std::string> programs_;
};

}  // namespace zelk::testing::daemon
