// Fixtures shared by the tests of plugin control v1's plugin manager, runner and remote plugins: a
// catalog double, launcher scripts that start the real plugin programs with chosen settings, the
// child processes of the test and a tiny HTTP server, beside the helpers of testing/support they
// use.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/v1/catalog.h"
#include "control/v1/plugin_manager.h"
#include "core/details.h"
#include "pkg/fileutils/fileutils.h"
#include "testing/support/event_recorder.h"
#include "testing/support/eventually.h"
#include "testing/support/temp_dir.h"

namespace zelk::testing::controlv1 {

using ::zelk::testing::support::EventRecorder;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::TempDir;

// The live child processes of this test process (zombies count: nobody reaped them).
inline std::set<pid_t> ChildPids() {
  std::set<pid_t> out;
  const pid_t self = getpid();
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* e = readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    // A process may end between the listing and the read: that read fails and is skipped.
    auto read = pkg::fileutils::ReadFile("/proc/" + std::string(e->d_name) + "/stat");
    if (!read) continue;
    const std::string& text = *read;
    // pid (comm) state ppid ...; comm may hold blanks and parentheses, so read after the last ")".
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == self) out.insert(pid);
  }
  closedir(dir);
  return out;
}

// Writes an executable script `dir`/`name` that starts `program` with the environment entry
// `env` ("NAME=json"; the JSON must not hold a single quote) and the script's own arguments.
inline void WriteLauncher(const std::string& dir, const std::string& name,
                          const std::string& program, const std::string& env) {
  const std::string path = dir + "/" + name;
  {
    std::ofstream out(path);
    const auto eq = env.find('=');
    out << "#!/bin/sh\n";
    if (eq != std::string::npos) {
      out << "export " << env.substr(0, eq) << "='" << env.substr(eq + 1) << "'\n";
    }
    out << "exec '" << program << "' \"$@\"\n";
  }
  chmod(path.c_str(), 0755);
}

// The start record of a local plugin program run through a launcher script in `dir`.
inline std::shared_ptr<core::Details> LocalDetails(const std::string& dir, const std::string& name,
                                                   const std::string& program,
                                                   const std::string& env) {
  WriteLauncher(dir, name, program, env);
  auto d = std::make_shared<core::Details>();
  d->Exec = {name};
  d->ExecPath = dir;
  d->Path = dir + "/" + name;
  return d;
}

// The base of catalogs for code that only records and forgets metric types (the plugin manager,
// the runner): every lookup fails with "operation not supported by this catalog" and Add, Keys,
// Subscribe and Unsubscribe do nothing.
class ManagerOnlyCatalog : public control::v1::catalogsMetrics {
 public:
  using MetricTypes = std::vector<std::shared_ptr<control::v1::metricType>>;

  void Add(std::shared_ptr<control::v1::metricType>) override {}
  Result<MetricTypes> Fetch(const core::metric::Namespace&) override { return Unsupported(); }
  Result<std::shared_ptr<control::v1::metricType>> GetMetric(
      const core::metric::Namespace&, const pkg::semverutil::Version&) override {
    return Unsupported();
  }
  Result<MetricTypes> GetMetrics(const core::metric::Namespace&,
                                 const pkg::semverutil::Version&) override {
    return Unsupported();
  }
  Result<std::shared_ptr<core::CatalogedPlugin>> GetPlugin(
      const core::metric::Namespace&, const pkg::semverutil::Version&) override {
    return Unsupported();
  }
  Result<std::vector<std::shared_ptr<core::CatalogedPlugin>>> GetPlugins(
      const core::metric::Namespace&) override {
    return Unsupported();
  }
  Result<MetricTypes> GetVersions(const core::metric::Namespace&) override { return Unsupported(); }
  std::vector<std::string> Keys() override { return {}; }
  Result<> Subscribe(std::span<const std::string>, const pkg::semverutil::Version&) override {
    return {};
  }
  Result<> Unsubscribe(std::span<const std::string>, const pkg::semverutil::Version&) override {
    return {};
  }

 protected:
  static Unexpected Unsupported() { return Fail("operation not supported by this catalog"); }
};

// The catalog double: what the manager recorded, by plugin key.
class CatalogDouble final : public ManagerOnlyCatalog {
 public:
  struct Entry {
    std::string plugin_key;
    std::string ns;
    std::string version;
    core::metric::Tags tags;
  };

  Result<> AddLoadedMetricType(const std::shared_ptr<control::v1::loadedPlugin>& plugin,
                               const std::shared_ptr<core::metric::Metric>& metric) override {
    std::lock_guard lock(mu_);
    if (!fail_on_.empty() && metric->Namespace().String() == fail_on_) {
      return Fail("Metric namespace " + fail_on_ + " is invalid");
    }
    entries_.push_back(Entry{plugin->key(), metric->Namespace().String(),
                             metric->Version().String(), metric->Tags()});
    return {};
  }
  void RmUnloadedPluginMetrics(const std::shared_ptr<control::v1::loadedPlugin>& plugin) override {
    std::lock_guard lock(mu_);
    const std::string key = plugin->key();
    std::erase_if(entries_, [&](const Entry& e) { return e.plugin_key == key; });
  }

  std::vector<Entry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<Entry> Of(std::string_view key) const {
    std::vector<Entry> out;
    for (auto& e : Entries()) {
      if (e.plugin_key == key) out.push_back(e);
    }
    return out;
  }
  // Refuses the metric type with this namespace text.
  void FailOn(std::string ns) {
    std::lock_guard lock(mu_);
    fail_on_ = std::move(ns);
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
  std::string fail_on_;
};

// A one-thread HTTP/1.0 server on 127.0.0.1 that answers every request with the answer the test
// chose; `hold` keeps requests unanswered until the server stops.
class TinyHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    bool hold = false;
  };

  explicit TinyHttpServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    listen(fd_, 16);
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~TinyHttpServer() {
    thread_.request_stop();
    thread_ = std::jthread();
    close(fd_);
  }

  std::string Url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int Requests() const { return requests_.load(); }

 private:
  void Serve(std::stop_token stop) {
    std::vector<int> held;
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++requests_;
      // Read the request head (enough for a GET).
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 2000) <= 0) break;
        const ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      if (answer_.hold) {
        held.push_back(c);
        continue;
      }
      std::string out = "HTTP/1.0 " + std::to_string(answer_.status) +
                        " X\r\nContent-Length: " + std::to_string(answer_.body.size()) +
                        "\r\nConnection: close\r\n\r\n" + answer_.body;
      size_t off = 0;
      while (off < out.size()) {
        const ssize_t n = send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
    for (int c : held) close(c);
  }

  Answer answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

}  // namespace zelk::testing::controlv1
