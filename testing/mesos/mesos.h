// Fakes of a Mesos master and a Mesos agent on testing/fakehttp: the endpoints the Mesos
// collector reads, each answering a document the test may change at any time.
//
//   auto master = mesos::StartMaster();          // leads: /redirect names its own address
//   auto agent = mesos::StartAgent();
//   (*master)->Set("/redirect", mesos::Redirect("//10.0.0.2:5050"));   // another master leads
//   (*agent)->Set("/monitor/statistics", {.body = mesos::Statistics({{"e1", 1.5, 0.5, 2}})});
//   ... collect from (*master)->Address() and (*agent)->Address() ...
//   (*agent)->Requests();                        // what the collector asked
//
// Paths without a document answer 404.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "testing/fakehttp/fakehttp.h"

namespace zelk::testing::mesos {

class Fake {
 public:
  static Result<std::unique_ptr<Fake>> Start(const std::string& ip = "127.0.0.1");

  // "127.0.0.1:<port>".
  std::string Address() const;
  // The answer to GET or HEAD of `path` from now on.
  void Set(const std::string& path, fakehttp::Response response);
  std::vector<fakehttp::Request> Requests() const;
  // How many requests asked for `path`.
  int Count(const std::string& path) const;

 private:
  struct Table {
    std::mutex mu;
    std::map<std::string, fakehttp::Response> answers;
  };
  Fake() = default;
  std::shared_ptr<Table> table_ = std::make_shared<Table>();
  std::unique_ptr<fakehttp::Server> server_;
};

// One executor of an agent's /monitor/statistics document.
struct ExecutorSample {
  std::string id;
  double user_secs = 0;
  double system_secs = 0;
  double cpus_limit = 1;
};

// A 307 answer naming `location`.
fakehttp::Response Redirect(const std::string& location);
// A statistics document: each executor with its CPU times and limit, 1 GiB of resident memory,
// a traffic control list and SNMP counters.
std::string Statistics(const std::vector<ExecutorSample>& executors);

// A leading master: /redirect names its own address, a snapshot with "master/cpus_total" 4 and
// "master/elected" 1, and one framework "f1" ("marathon", active, with resources).
Result<std::unique_ptr<Fake>> StartMaster(const std::string& ip = "127.0.0.1");
// An agent: a snapshot with "slave/cpus_total" 4 and "slave/mem_total" 1024, and the statistics
// of the executors "e1" (CPU times 1 and 0.5, limit 2) and "e2" (no CPU times).
Result<std::unique_ptr<Fake>> StartAgent(const std::string& ip = "127.0.0.1");

}  // namespace zelk::testing::mesos
