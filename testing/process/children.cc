#include "testing/process/children.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zelk::testing::process {

std::vector<pid_t> ChildrenNamed(std::string comm) {
  comm = comm.substr(0, 15);
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid() && state != 'Z' && line.substr(open + 1, close - open - 1) == comm) {
      out.push_back(std::stoi(name));
    }
  }
  return out;
}

}  // namespace zelk::testing::process
