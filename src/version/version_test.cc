/*
 * Runs the printer against a missing file, a file without the agent's entry and one with it, and
 * compares the first line and the component list.
 */
#include "version/version.h"

#include <gtest/gtest.h>

#include <sstream>

#include "testing/support/temp_dir.h"

namespace zelk::version {
namespace {

TEST(PrinterTest, PackageLineOnlyWithTheAgentEntry) {
  testing::support::TempDir dir;
  struct Case {
    std::string file;  // empty: no file
    std::string first_line;
  };
  const Case cases[] = {
      {"", "tolzelk version: 4.14.10"},
      {"Build: 77\nPackage: other Version: 1.0.0\n", "tolzelk version: 4.14.10"},
      {"Build: 77\nPackage: quorvel-zelk-agent Version: 4.14.10-3\n", "package version: 4.14.10-3"},
  };
  for (const Case& c : cases) {
    // The path for an empty case is never written, so opening it fails.
    std::string path = c.file.empty() ? dir.File("missing") : dir.Write("VERSION", c.file);
    std::ostringstream out;
    Printer("tolzelk", "4.14.10", path)(out);
    std::string text = out.str();
    EXPECT_EQ(text.substr(0, text.find('\n')), c.first_line);
    // The lines after the optional package line must be the same in each case.
    EXPECT_NE(text.find("tolzelk version: 4.14.10\n\tbuilt with:\n\tagent (4.14.10)\n"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace zelk::version
