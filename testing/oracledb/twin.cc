// Linked into a test twin of an Oracle collector program: before main, puts a fake database made
// from the script named by ZELK_ORACLE_FAKE_SCRIPT in the place of the client library, so the
// twin never loads a client library. Without the variable, or with a script that does not read,
// the fake has no database and every open fails.
#include <cstdio>
#include <cstdlib>

#include "testing/oracledb/fake.h"

namespace zelk::testing::oracledb {
namespace {

const bool kRegistered = [] {
  std::shared_ptr<FakeOracle> fake;
  if (const char* path = std::getenv(kScriptVariable); path != nullptr && *path != '\0') {
    auto f = FakeOracle::FromScript(path);
    if (f) {
      fake = *f;
    } else {
      std::fprintf(stderr, "fake Oracle database: %s\n", f.error().Text().c_str());
    }
  }
  if (!fake) fake = FakeOracle::New();
  dbaccess::SetBackend(fake);
  return true;
}();

}  // namespace
}  // namespace zelk::testing::oracledb
