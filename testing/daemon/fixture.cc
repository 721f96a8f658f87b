#include "testing/daemon/fixture.h"

#include <utility>

namespace zelk::testing::daemon {

ProgramsFixture::ProgramsFixture(const std::string& tolzelkd, std::string tolzelk,
                                 const std::vector<std::string>& programs)
    : tolzelk_(std::move(tolzelk)) {
  const std::string config = dir_.Write(
      "config.yaml", "control:\n  plugin_path: " + LinkPrograms(dir_.File("bin"), programs) + "\n");
  d_.emplace(PluginArgs(tolzelkd, dir_.path(), {"--config", config}), dir_.File("z.sock"));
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

}  // namespace zelk::testing::daemon
