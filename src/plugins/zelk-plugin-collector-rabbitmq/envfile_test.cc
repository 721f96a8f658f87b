#include "plugins/zelk-plugin-collector-rabbitmq/envfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "testing/support/temp_dir.h"

namespace zelk::plugins::rabbitmq {
namespace {

using ::zelk::testing::support::TempDir;

constexpr char kVar[] = "ZELK_RABBITMQ_ENVFILE_TEST";

std::string Var() {
  const char* v = std::getenv(kVar);
  return v == nullptr ? "<unset>" : v;
}

TEST(ParseEnvFile, AssignmentsCommentsAndQuotes) {
  const auto got = ParseEnvFile(
      "# a comment\n"
      "\n"
      "A=plain\n"
      "export B = spaced  \r\n"
      "C=\"two\\nlines \\\"q\\\"\"\n"
      "D='as $written\\n'\n"
      "E=value # trailing\n"
      "F=\n"
      "not an assignment\n"
      "G H=refused\n"
      "A=later");
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"A", "later"},
                                                     {"B", "spaced"},
                                                     {"C", "two\nlines \"q\""},
                                                     {"D", "as $written\\n"},
                                                     {"E", "value"},
                                                     {"F", ""}}));
}

TEST(LoadEnvFile, OnlyAPrivateRegularFileSetsWhatIsUnset) {
  auto sink = pkg::log::CaptureForTest();
  TempDir dir;
  const std::string path = dir.Write("default.env", std::string(kVar) + "=from-file\n");
  ::unsetenv(kVar);

  struct Case {
    const char* name;
    std::function<void()> prepare;
    const char* want;
    const char* warning;  // nullptr: none
  };
  const std::string link = dir.File("link.env");
  std::filesystem::create_symlink(path, link);
  const Case cases[] = {
      {"writable by others", [&] { ::chmod(path.c_str(), 0666); }, "<unset>",
       "the environment file is writable by other users: it is ignored"},
      {"writable by the group", [&] { ::chmod(path.c_str(), 0620); }, "<unset>",
       "the environment file is writable by other users: it is ignored"},
      {"another user's",
       [&] {
         ::chmod(path.c_str(), 0600);
         if (::geteuid() == 0) {
           EXPECT_EQ(::chown(path.c_str(), 65534, 65534), 0);
         }
       },
       "<unset>", "the environment file belongs to another user: it is ignored"},
      {"private", [&] { EXPECT_EQ(::chown(path.c_str(), ::geteuid(), ::getegid()), 0); },
       "from-file", nullptr},
  };
  for (const Case& c : cases) {
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;
    sink->Clear();
    ::unsetenv(kVar);
    c.prepare();
    LoadEnvFile(path);
    EXPECT_EQ(Var(), c.want) << c.name;
    if (c.warning != nullptr) {
      EXPECT_TRUE(sink->Contains(c.warning)) << c.name;
    } else {
      EXPECT_TRUE(sink->Records().empty()) << c.name;
    }
  }

  // What the environment holds already stays.
  ::setenv(kVar, "from-environment", 1);
  LoadEnvFile(path);
  EXPECT_EQ(Var(), "from-environment");

  ::unsetenv(kVar);
  sink->Clear();
  LoadEnvFile(link);
  EXPECT_EQ(Var(), "<unset>");
  EXPECT_TRUE(sink->Contains("the environment file is a link: it is ignored"));
  sink->Clear();
  LoadEnvFile(dir.path());
  EXPECT_TRUE(sink->Contains("the environment file is not a regular file: it is ignored"));
  // A missing file says nothing.
  sink->Clear();
  LoadEnvFile(dir.File("missing.env"));
  EXPECT_TRUE(sink->Records().empty());
  ::unsetenv(kVar);
}

}  // namespace
}  // namespace zelk::plugins::rabbitmq
