// The Apache httpd sub-collector inside tol's multi-collector against a real apache2 of the
// test's own: counts that match the page's own scoreboard, the safe and renamed forms, and a
// stopped server beside a running one.
#include <string>

#include "pkg/httpclient/httpclient.h"
#include "testing/apache2/apache2.h"
#include "tests/tolservices/harness.h"

namespace zelk::tests::tolservices {
namespace {

TEST_F(TolServicesTest, ApacheAgainstRealApache2) {
  auto web = ::zelk::testing::apache2::Apache2::Start();
  if (!web && web.error().Text().ends_with("is not installed")) {
    GTEST_SKIP() << web.error().Text();
  }
  ASSERT_TRUE(web) << web.error().Text();
  auto gone = ::zelk::testing::apache2::Apache2::Start();
  ASSERT_TRUE(gone) << gone.error().Text();
  const std::string gone_url = (*gone)->StatusURL();
  ASSERT_TRUE((*gone)->Stop());
  const std::string url = (*web)->StatusURL();
  // One server first: its collection and the page read after it see the same workers (the
  // reading one busy, the rest waiting or unused).
  ASSERT_TRUE(manager_->LoadTask("t1",
                                 R"({"apache": {"apache_mod_status_webservers": [{"url": ")" + url +
                                     R"(", "server_name": "web1"}]}})",
                                 {}));
  std::optional<Error> err;
  auto got = Collect(&err);
  EXPECT_FALSE(err) << err->Text();
  auto client = pkg::httpclient::Client::New({});
  ASSERT_TRUE(client);
  auto page = (*client)->Do({.url = url});
  ASSERT_TRUE(page && page->status == 200);
  const auto values = plugins::apache::parseMetrics(page->body);
  for (const char* state : {"Waiting", "Open", "Reading", "Sending", "Starting", "Logging"}) {
    const std::string ns = std::string("|apache|web1|workers|") + state;
    ASSERT_TRUE(got.contains(ns)) << ns;
    EXPECT_EQ(Number(got.at(ns).value), std::stod(values.at(state).front())) << state;
  }
  EXPECT_EQ(Number(got.at("|apache|web1|BusyWorkers").value),
            std::stod(values.at("BusyWorkers").front()));
  EXPECT_EQ(got.at("|apache|web1|Total_kBytes").unit, "B");
  EXPECT_EQ(got.at("|apache|web1|Total_kBytes").type, plugin::MetricType::kSum);
  EXPECT_TRUE(manager_->UnloadTask("t1"));
  tags.clear();

  ASSERT_TRUE(manager_->LoadTask("t1",
                                 R"({"apache": {"apache_mod_status_webservers": [
          {"url": ")" + url + R"(", "server_name": "first"},
          {"url": ")" + url + R"(", "server_name": "safe1", "safe": true},
          {"url": ")" + url + R"(", "server_name": "new1", "new_namespaces": true},
          {"url": ")" + gone_url + R"(", "server_name": "gone"}]}})",
                                 {}));
  got = Collect(&err);
  EXPECT_FALSE(err) << err->Text();
  EXPECT_TRUE(got.contains("|apache|first|BusyWorkers"));

  size_t safe = 0, renamed = 0;
  for (const auto& [ns, m] : got) {
    if (ns.starts_with("|apache|safe1|")) ++safe;
    if (ns.starts_with("|apache|new1|")) ++renamed;
  }
  EXPECT_EQ(safe, 23u);
  EXPECT_FALSE(got.contains("|apache|safe1|Load1"));
  EXPECT_EQ(renamed, 34u);
  EXPECT_TRUE(got.contains("|apache|new1|busy_workers"));
  EXPECT_TRUE(got.contains("|apache|new1|workers|keep_alive"));
  EXPECT_FALSE(got.contains("|apache|gone|BusyWorkers"));
  bool logged = false;
  for (const auto& r : sink_->Records()) logged |= r.message.starts_with("webserver gone: ");
  EXPECT_TRUE(logged);
  EXPECT_EQ(tags, (std::map<std::string, int>{{"apache", 34 * 2 + 23}}));
  EXPECT_TRUE(manager_->UnloadTask("t1"));
}

}  // namespace
}  // namespace zelk::tests::tolservices
