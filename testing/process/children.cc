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

namespace {

// The state and parent of a process from its stat line, and its command name.
struct Stat {
  char state = 0;
  pid_t ppid = 0;
  std::string comm;
};

bool ReadStat(const std::filesystem::path& dir, Stat& out) {
  std::ifstream in(dir / "stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 > line.size()) {
    return false;
  }
  std::istringstream rest(line.substr(close + 2));
  rest >> out.state >> out.ppid;
  out.comm = line.substr(open + 1, close - open - 1);
  return static_cast<bool>(rest);
}

// Every live process of /proc for which `keep` holds.
template <typename F>
std::vector<pid_t> Processes(F keep) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    Stat st;
    if (!ReadStat(it->path(), st) || st.state == 'Z') continue;
    if (keep(st)) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

std::vector<pid_t> ChildrenOf(pid_t parent) {
  return Processes([&](const Stat& st) { return st.ppid == parent; });
}

bool Alive(pid_t pid) {
  Stat st;
  return ReadStat(std::filesystem::path("/proc") / std::to_string(pid), st) && st.state != 'Z';
}

}  // namespace zelk::testing::process
