// zelk-test-bridgehttp-agent: the canned Consul and Jolokia agents on one loopback port, for
// benchmarks and trying the programs by hand. Prints the port on the first line of standard
// output and serves until standard input ends.
//
//   zelk-test-bridgehttp-agent [--checks N]    # N health checks at /v1/health/state/any (100)
//   zelk-test-bridgehttp-agent --cassandra-metrics   # prints CassandraMetrics(), one a line
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "testing/bridgehttp/bridgehttp.h"

int main(int argc, char** argv) {
  namespace bridgehttp = zelk::testing::bridgehttp;
  namespace fakehttp = zelk::testing::fakehttp;
  int checks = 100;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if ((a == "--checks") && i + 1 < argc) {
      checks = std::stoi(argv[++i]);
    } else if (a == "--cassandra-metrics") {
      for (const auto& m : bridgehttp::CassandraMetrics()) std::printf("%s\n", m.c_str());
      return 0;
    } else {
      std::fprintf(stderr, "usage: %s [--checks N | --cassandra-metrics]\n", argv[0]);
      return 2;
    }
  }
  auto server = fakehttp::Server::Start(bridgehttp::Agents(checks));
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Text().c_str());
    return 1;
  }
  std::printf("%d\n", (*server)->port());
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return 0;
}
