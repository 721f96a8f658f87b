// A real rabbitmq-server with its management plugin for tests: a private node of its own, with
// its name, ports (AMQP, distribution, management, its own epmd), database, logs, plugin list,
// configuration and Erlang cookie all in a temporary folder, so that it never meets the machine's
// broker or another test's. The node and its epmd run under `setpriv --pdeathsig KILL`, so a test
// program that dies without its destructors takes them along.
//
//   auto b = Broker::Start();               // waits until the management API answers
//   ASSERT_TRUE(b) << b.error().Text();     // GTEST_SKIP when rabbitmq-server is not installed
//   (*b)->ManagementURL();                  // "http://127.0.0.1:<port>"
//   (*b)->Ctl({"add_user", "watcher", "pw"});
//   (*b)->Api("PUT", "/api/queues/%2F/orders", R"({"durable":false})");
//
// Statistics are gathered every 500 ms (the broker's default is 5 s).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "testing/process/process.h"
#include "testing/support/temp_dir.h"

namespace zelk::testing::rabbitmq {

class Broker {
 public:
  // The broker's start script, or nothing when rabbitmq-server is not installed.
  static std::optional<std::string> Program();
  static Result<std::unique_ptr<Broker>> Start();
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  std::string ManagementURL() const;
  int management_port() const { return management_port_; }
  // "zelk-<port>@localhost".
  const std::string& node() const { return node_; }
  // The administrator the broker was made with (all rights, on every virtual host).
  const std::string& admin_user() const { return admin_user_; }
  const std::string& admin_password() const { return admin_password_; }

  // rabbitmqctl against this node; fails unless it exits 0.
  Result<process::Output> Ctl(std::vector<std::string> args) const;
  // One management API request as the administrator; fails unless the answer is 2xx. Returns
  // the body.
  Result<std::string> Api(const std::string& method, const std::string& path,
                          const std::string& body = "") const;
  // The broker's own log so far.
  std::string Log() const;

 private:
  Broker() = default;
  std::vector<std::string> Env() const;
  Result<void> Launch();

  support::TempDir dir_;
  int epmd_port_ = 0;
  int amqp_port_ = 0;
  int dist_port_ = 0;
  int management_port_ = 0;
  std::string node_;
  std::string admin_user_ = "zelk-admin";
  std::string admin_password_;
  std::unique_ptr<process::Process> epmd_;
  std::unique_ptr<process::Process> server_;
};

}  // namespace zelk::testing::rabbitmq
