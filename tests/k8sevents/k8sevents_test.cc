// The examples' k8s-events task through the built daemon and client, started once for the
// program, against the fake Kubernetes API over HTTPS: events that change after the start appear
// in the output file of the compiled-in publisher file, also across watches the server closes.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/certs/certs.h"
#include "testing/daemon/daemon.h"
#include "testing/k8sapi/k8sapi.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"
#include "testing/support/temp_dir.h"
#include "testing/support/text.h"

namespace zelk::tests::k8sevents {
namespace {

namespace daemon = ::zelk::testing::daemon;
using ::zelk::testing::k8sapi::FakeAPI;
using ::zelk::testing::support::Eventually;
using ::zelk::testing::support::ReplaceAll;
using ::zelk::testing::support::TempDir;
using namespace std::chrono_literals;

// One folder, one set of certificates and one daemon serve all tests of the suite, while each test
// starts its own fake API. Files and log lines of earlier tests are therefore still there, and
// each task needs file names of its own.
class K8sEventsE2E : public ::testing::Test {
 protected:
  // A failed assertion here returns early and leaves the later pointers null, which
  // TearDownTestSuite() has to cope with.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto c = ::zelk::testing::certs::Certs::Make();
    ASSERT_TRUE(c) << c.error().Text();
    certs_ = new ::zelk::testing::certs::Certs(std::move(*c));
    // The daemon's arguments and socket path come from dir_, so the folder has to be made first.
    d_ = new daemon::Daemon(daemon::Args(ZELK_TOLZELKD_PATH, dir_->path()), dir_->File("z.sock"));
    ASSERT_TRUE(d_->Started()) << d_->Log();
  }
  static void TearDownTestSuite() {
    // d_ is still null when making the certificates failed. Otherwise the daemon has to end by
    // itself with exit status 0, not merely go away.
    if (d_ != nullptr) {
      EXPECT_EQ(d_->Stop(), std::optional<int>(0)) << d_->Log();
    }
    // The daemon goes before the folder that holds its socket and the tasks' output; deleting a
    // null pointer does nothing.
    delete d_;
    delete certs_;
    delete dir_;
  }

  // Flattens the output: each line is a JSON array of records, so a line with two records and one
  // with a single record give three, in file order. A missing file gives none.
  static std::vector<nlohmann::json> Records(const std::string& out) {
    std::vector<nlohmann::json> records;
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      auto doc = nlohmann::json::parse(line, nullptr, false);
      // The file is read while the daemon may still be writing it. A line that is not yet complete
      // JSON parses to a discarded value and is skipped; a later poll reads it whole.
      if (!doc.is_array()) continue;
      for (auto& r : doc) records.push_back(r);
    }
    return records;
  }

  // The example task against `api`, started; its output file.
  static std::string StartTask(FakeAPI& api, const std::string& name) {
    // `name` keeps the kubeconfig, output and task file of each test apart in the shared folder.
    // The token has to match the one the fake API was started with, and the authority is the one
    // from the same set as the server's certificate.
    const std::string kubeconfig =
        dir_->Write(name + "-kubeconfig",
                    "apiVersion: v1\ncurrent-context: t\n"
                    "contexts:\n- name: t\n  context: {cluster: c, user: u}\n"
                    "clusters:\n- name: c\n  cluster:\n    server: " +
                        api.URL() + "\n    certificate-authority: " + certs_->ca.cert +
                        "\nusers:\n- name: u\n  user:\n    token: e2e-token\n");
    const std::string out = dir_->File(name + ".json");
    std::string manifest = ::zelk::testing::support::ReadAll(
        std::string(ZELK_SOURCE_DIR) + "/examples/tasks/k8s-events-file.yaml");
    // The example is used as shipped except for two paths, so the test follows changes to it. Both
    // search strings must match the example's text exactly; the second includes the quotes.
    ReplaceAll(manifest, "/var/log/Quorvel/Zelk/k8s-events.json", out);
    ReplaceAll(manifest, "\"~/.kube/config\"", "\"" + kubeconfig + "\"");
    const std::string task_file = dir_->Write(name + ".yaml", manifest);
    auto created = d_->Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task_file});
    // ASSERT_ macros return without a value and cannot be used in a function that returns a
    // string. Failures are only recorded here, so callers check HasFailure() before they go on.
    EXPECT_TRUE(created) << created.error().Text();
    // EXPECT_ does not stop the function, so the result is read only when there is one.
    if (created) {
      EXPECT_EQ(created->status, 0) << created->out << d_->Log();
    }
    EXPECT_TRUE(d_->WaitForLog("Starting k8s events pump", 20s)) << d_->Log();
    return out;
  }
  // The names of the events in the output so far.
  static std::vector<std::string> Names(const std::string& out) {
    std::vector<std::string> names;
    for (const auto& r : Records(out)) {
      // "data" is a string that itself holds the event as JSON, hence the second parse.
      names.push_back(nlohmann::json::parse(r["data"].get<std::string>())["metadata"]["name"]);
    }
    return names;
  }

  static TempDir* dir_;
  static ::zelk::testing::certs::Certs* certs_;
  static daemon::Daemon* d_;
};

// Null until SetUpTestSuite() has run, which is what TearDownTestSuite() tests for.
TempDir* K8sEventsE2E::dir_ = nullptr;
::zelk::testing::certs::Certs* K8sEventsE2E::certs_ = nullptr;
daemon::Daemon* K8sEventsE2E::d_ = nullptr;

TEST_F(K8sEventsE2E, TheExampleTaskPublishesEventsThatChangeAfterTheStart) {
  auto api = FakeAPI::Start({.cert = certs_->server.cert,
                             .key = certs_->server.key,
                             .token = "e2e-token",
                             .hold = 300ms});
  ASSERT_TRUE(api) << api.error().Text();
  (*api)->Add(FakeAPI::MakeEvent("default", "before", "Normal"));
  const std::string kubeconfig =
      dir_->Write("kubeconfig",
                  "apiVersion: v1\ncurrent-context: t\n"
                  "contexts:\n- name: t\n  context: {cluster: c, user: u}\n"
                  "clusters:\n- name: c\n  cluster:\n    server: " +
                      (*api)->URL() + "\n    certificate-authority: " + certs_->ca.cert +
                      "\nusers:\n- name: u\n  user:\n    token: e2e-token\n");
  const std::string out = dir_->File("k8s-events.json");
  std::string manifest = ::zelk::testing::support::ReadAll(std::string(ZELK_SOURCE_DIR) +
                                                           "/examples/tasks/k8s-events-file.yaml");
  ReplaceAll(manifest, "/var/log/Quorvel/Zelk/k8s-events.json", out);
  ReplaceAll(manifest, "\"~/.kube/config\"", "\"" + kubeconfig + "\"");
  const std::string task_file = dir_->Write("task.yaml", manifest);
  auto created = d_->Client(ZELK_TOLZELK_PATH, {"task", "create", "-t", task_file});
  ASSERT_TRUE(created) << created.error().Text();
  ASSERT_EQ(created->status, 0) << created->out << d_->Log();
  ASSERT_TRUE(d_->WaitForLog("Starting k8s events pump", 20s)) << d_->Log();
  // The collector's first request shows the example's filter: namespace default and type=Normal,
  // with the "=" escaped as %3D. at() throws if no request was recorded, which fails the test
  // instead of reading past the end.
  ASSERT_EQ((*api)->Requests("/api/v1/", false).at(0).target,
            "/api/v1/namespaces/default/events?fieldSelector=type%3DNormal");

  (*api)->Add(FakeAPI::MakeEvent("default", "after", "Normal", "pulled"));
  (*api)->CloseWatches();
  (*api)->Add(FakeAPI::MakeEvent("default", "after-close", "Normal"));
  // Polling stops at two or more, and the exact count is checked afterwards. If "before" were
  // published as well, the count or the name of the first record would be wrong.
  ASSERT_TRUE(Eventually([&] { return Records(out).size() >= 2; }, 15s)) << d_->Log();
  auto records = Records(out);
  ASSERT_EQ(records.size(), 2u);
  for (auto& r : records) {
    // The namespace in brackets is part of the metric's name, filled in with the event's own
    // namespace.
    EXPECT_EQ(r["namespace"], "/k8s-events/[namespace=default]/string_line") << r;
    EXPECT_EQ(r["tags"]["source"], "k8s-events") << r;
    EXPECT_EQ(r["tags"]["collector_plugin"], "k8s-events") << r;
  }
  auto first = nlohmann::json::parse(records[0]["data"].get<std::string>());
  EXPECT_EQ(first["metadata"]["name"], "after");
  EXPECT_EQ(first["message"], "pulled");
  EXPECT_EQ(nlohmann::json::parse(records[1]["data"].get<std::string>())["metadata"]["name"],
            "after-close");
  // The token is used for each connection to the API but must never reach the daemon's log.
  EXPECT_EQ(d_->Log().find("e2e-token"), std::string::npos);
}

TEST_F(K8sEventsE2E, AfterA410TheNewListsEventsNewerThanTheLastSeenAreForwarded) {
  auto api = FakeAPI::Start({.cert = certs_->server.cert,
                             .key = certs_->server.key,
                             .token = "e2e-token",
                             .hold = 300ms});
  ASSERT_TRUE(api) << api.error().Text();
  (*api)->Add(FakeAPI::MakeEvent("default", "before", "Normal"));
  const std::string out = StartTask(**api, "gone");
  // Stops here if StartTask() recorded a failure; the waits below would only time out.
  ASSERT_FALSE(HasFailure());
  (*api)->Add(FakeAPI::MakeEvent("default", "seen", "Normal"));
  // "seen" must be published before the history is compacted, so that the collector has a last
  // seen version to compare the new list with.
  ASSERT_TRUE(Eventually([&] { return Names(out).size() >= 1; }, 15s)) << d_->Log();
  // The history is compacted: the next watch from the last version seen gets 410, and the events
  // that come meanwhile are only in the list the collector makes then.
  (*api)->OnNextList([&] {
    (*api)->Add(FakeAPI::MakeEvent("default", "while-gone-1", "Normal"));
    (*api)->Add(FakeAPI::MakeEvent("default", "while-gone-2", "Normal"));
  });
  // Counted before Compact(), because the collector may ask again at once. A count taken
  // afterwards could already include that request, and the wait below would time out.
  const size_t lists = (*api)->Requests("/api/v1/", false).size();
  (*api)->Compact();
  // "after" is added only once the collector has asked again, so that it comes behind the events
  // of the gap.
  ASSERT_TRUE(Eventually([&] { return (*api)->Requests("/api/v1/", false).size() > lists; }, 15s))
      << d_->Log();
  (*api)->Add(FakeAPI::MakeEvent("default", "after", "Normal"));
  ASSERT_TRUE(Eventually([&] { return Names(out).size() >= 4; }, 15s)) << d_->Log();
  // The whole sequence is compared, so the test also fails if "before" is forwarded, "seen" is
  // published twice or the order changes.
  EXPECT_EQ(Names(out),
            (std::vector<std::string>{"seen", "while-gone-1", "while-gone-2", "after"}));
}

TEST_F(K8sEventsE2E, AServerAwayForAWhileIsWatchedAgainOnceBack) {
  auto api = FakeAPI::Start({.cert = certs_->server.cert,
                             .key = certs_->server.key,
                             .token = "e2e-token",
                             .hold = 300ms,
                             .restartable = true});
  ASSERT_TRUE(api) << api.error().Text();
  const std::string out = StartTask(**api, "away");
  ASSERT_FALSE(HasFailure());
  (*api)->Add(FakeAPI::MakeEvent("default", "first", "Normal"));
  ASSERT_TRUE(Eventually([&] { return Names(out).size() >= 1; }, 15s)) << d_->Log();
  // Counts the collector's failed attempts in the daemon's log, which shows that it really met the
  // outage before the server recovers.
  auto tries = [&] { return ::zelk::testing::support::Count(d_->Lines(), "watch not reopened"); };

  // Answering 503 for a while, as a server in trouble.
  (*api)->SetFailing(503);
  ASSERT_TRUE(Eventually([&] { return tries() >= 2; }, 30s)) << d_->Log();
  (*api)->SetFailing(0);
  (*api)->Add(FakeAPI::MakeEvent("default", "after-503", "Normal"));
  // Waiting for this event proves that the watch is open again before the second outage starts.
  ASSERT_TRUE(Eventually([&] { return Names(out).size() >= 2; }, 30s)) << d_->Log();

  // Gone for a while, as a server that restarts: connections are refused.
  const size_t before = tries();
  ASSERT_TRUE((*api)->Down());
  // The log keeps the lines of the 503 phase, so only attempts beyond `before` count: with 3 so
  // far, the wait ends at 5.
  ASSERT_TRUE(Eventually([&] { return tries() >= before + 2; }, 30s)) << d_->Log();
  // The kubeconfig was written once with the first URL, so the server has to come back at the same
  // address.
  ASSERT_TRUE((*api)->Up());
  (*api)->Add(FakeAPI::MakeEvent("default", "after-restart", "Normal"));
  ASSERT_TRUE(Eventually([&] { return Names(out).size() >= 3; }, 30s)) << d_->Log();
  EXPECT_EQ(Names(out), (std::vector<std::string>{"first", "after-503", "after-restart"}));
  // Neither outage may end the collection for good; the task recovers without being started again.
  EXPECT_EQ(::zelk::testing::support::Count(d_->Lines(), "event collection ended because"), 0u)
      << d_->Log();
}

}  // namespace
}  // namespace zelk::tests::k8sevents
