// tolzelkd, the telemetry agent daemon.
#include <chrono>

#include "cmd/tolzelkd/resident.h"
#include "zelkctld/daemon.h"

int main(int argc, char** argv) {
  // An idle daemon keeps no file page that only its start-up touched.
  zelk::cmd::tolzelkd::DropStartupPagesLater(std::chrono::seconds(10));
  return zelk::zelkctld::Main(argc, argv);
}
