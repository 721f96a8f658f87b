// zelk-test-oracledb-v1: the Oracle collector program as built, on the fake database of
// testing/oracledb (its script named by ZELK_ORACLE_FAKE_SCRIPT) instead of the client library.
// ZELK_ORACLE_V1_WAIT, a duration, shortens the 40 s a collect waits for its databases.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "pkg/duration/duration.h"
#include "plugins/zelk-plugin-collector-oracledb/entry.h"
#include "plugins/zelk-plugin-collector-oracledb/oracledb/oracledb.h"

int main(int argc, char** argv) {
  std::chrono::nanoseconds wait = zelk::plugins::oracledb::oracledb::kCollectWait;
  if (const char* text = std::getenv("ZELK_ORACLE_V1_WAIT"); text != nullptr && *text != '\0') {
    auto d = zelk::pkg::duration::ParseChrono(text);
    if (!d) {
      std::fprintf(stderr, "ZELK_ORACLE_V1_WAIT: %s\n", d.error().Text().c_str());
      return 2;
    }
    wait = *d;
  }
  return zelk::plugins::oracledb::Run(argc, argv, wait);
}
