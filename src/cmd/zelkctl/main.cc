// tolzelk: the command-line client of the zelk daemon.
#include <string>
#include <vector>

#include "cmd/zelkctl/app.h"
#include "pkg/recovery/recovery.h"

int main(int argc, char** argv) {
  zelk::pkg::recovery::IgnoreSigpipe();
  return zelk::cmd::zelkctl::Main(std::vector<std::string>(argv + 1, argv + argc));
}
