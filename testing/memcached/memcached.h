// A real memcached for tests, on a loopback port of its own (TCP only, as user nobody when the
// test runs as root). It is started under `setpriv --pdeathsig TERM`, which also drops to nobody
// (the server's own -u would clear the death signal), so a test program that dies without its
// destructors takes it along.
//
//   auto mc = Memcached::Start();
//   ASSERT_TRUE(mc) << mc.error().Text();   // GTEST_SKIP when memcached is not installed
//   mc->address();                          // "127.0.0.1:<port>"
//   mc->Signal(SIGSTOP); ... mc->Signal(SIGCONT);
//   ASSERT_TRUE(mc->Restart());             // stopped and started again on the same port
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "pkg/errors/errors.h"
#include "testing/process/process.h"

namespace zelk::testing::memcached {

class Memcached {
 public:
  // The memcached program, or nothing when it is not installed.
  static std::optional<std::string> Program();
  static Result<Memcached> Start();

  Memcached(Memcached&&) = default;
  Memcached& operator=(Memcached&&) = default;
  ~Memcached();

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Signal(int sig) const;
  // Stops the server and starts a new one on the same port, once it answers.
  Result<void> Restart();
  void Stop();

 private:
  explicit Memcached(int port) : port_(port) {}
  Result<void> Launch();

  int port_;
  std::unique_ptr<process::Process> server_;
};

}  // namespace zelk::testing::memcached
