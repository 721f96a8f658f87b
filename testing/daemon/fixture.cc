/*
 * Builds test fixtures around one daemon and one client. The base constructor writes the
 * configuration and creates the daemon from it, and the helpers forward to that daemon. The
 * publishing variant starts a metrics service first and leaves checks to SetUp, because gtest's
 * ASSERT macros cannot be used in a constructor.
 */
#include "testing/daemon/fixture.h"

#include <utility>

namespace zelk::testing::daemon {

ProgramsFixture::ProgramsFixture(const std::string& tolzelkd, std::string tolzelk,
                                 const std::vector<std::string>& programs,
                                 const process::Options& options)
    : tolzelk_(std::move(tolzelk)) {
  const std::string config = dir_.Write(
      "config.yaml", "control:\n  plugin_path: " + LinkPrograms(dir_.File("bin"), programs) + "\n");
  d_.emplace(PluginArgs(tolzelkd, dir_.path(), {"--config", config}), dir_.File("z.sock"), options);
}

process::Output ProgramsFixture::Client(std::vector<std::string> args) {
  auto out = d_->Client(tolzelk_, std::move(args));
  EXPECT_TRUE(out) << out.error().Text();
  return out ? *out : process::Output{};
}

::testing::AssertionResult ProgramsFixture::Load(const std::vector<std::string>& programs) {
  return d_->LoadPlugins(tolzelk_, programs);
}

std::string ProgramsFixture::Create(const std::string& name, const std::string& yaml) {
  return d_->CreateTask(tolzelk_, dir_.File(name + ".yaml"), yaml);
}

PublishingFixture::PublishingFixture(const std::string& tolzelkd, std::string tolzelk,
                                     std::vector<std::string> programs)
    : ProgramsFixture(tolzelkd, std::move(tolzelk), {}, service_ ? (*service_)->Env() : Env()),
      programs_(std::move(programs)) {}

void PublishingFixture::SetUp() {
  ASSERT_TRUE(service_) << service_.error().Text();
  ASSERT_TRUE(d_->Started()) << d_->Log();
  ASSERT_TRUE(Load(programs_));
}

}  // namespace zelk::testing::daemon
