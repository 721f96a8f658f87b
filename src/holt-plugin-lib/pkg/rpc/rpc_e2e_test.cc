// Calls between two Plugins of this process through the fake holt service, which relays each
// message to the component its destination headers name and adds the sender's ids.
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "holt-plugin-lib/pkg/holt/connect.h"
#include "holt-plugin-lib/pkg/holt/plugin.h"
#include "holt-plugin-lib/pkg/rpc/rpc.h"
#include "pkg/log/log.h"
#include "pkg/sync/signal.h"
#include "testing/certs/certs.h"
#include "testing/holt/fake_holt.h"
#include "testing/support/temp_dir.h"

namespace zelk::holt_plugin_lib::pkg::rpc {
namespace {

namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;
namespace fake = ::zelk::testing::holt;
namespace certs = ::zelk::testing::certs;
using namespace std::chrono_literals;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RPCRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
    ASSERT_TRUE(c.has_value()) << c.error().Text();
    certs_ = std::make_unique<certs::Certs>(std::move(*c));
    auto f = fake::FakeHolt::Start(*certs_);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    fake_ = std::move(*f);
    sink_ = std::make_shared<zlog::MemorySink>();
    zlog::Default()->SetSink(sink_);
  }
  void TearDown() override {
    if (a_) (void)a_->Stop();
    if (b_) (void)b_->Stop();
    zlog::Default()->SetSink(std::make_shared<zlog::FdSink>(2));
  }

  // A Plugin of the component `name`, instance `instance`, with a client pair naming it.
  std::shared_ptr<holt::Plugin> Component(const std::string& name, const std::string& instance) {
    auto pair = certs_->MakeClient(name + "-" + instance, "/OU=" + instance + "/CN=" + name);
    EXPECT_TRUE(pair.has_value());
    holt::CertificateData data;
    data.CaPublic = Read(certs_->ca.cert);
    data.ClientPublic = Read(pair->cert);
    data.ClientPrivate = Read(pair->key);
    auto p = holt::NewPlugin({
        holt::WithPluginID(name),
        holt::WithInstanceID(instance),
        holt::WithPort(fake_->port()),
        holt::WithStorageDir(dir_.path()),
        holt::WithSyncConfigInterval(1h),
        holt::internal::WithConnector([data](const zsync::Context& ctx, const holt::options& o) {
          return holt::internal::DialWithCertificates(ctx, o, data);
        }),
    });
    EXPECT_TRUE(p.has_value());
    return *p;
  }

  static InterfaceDescription Calc(zsync::Signal* release) {
    return InterfaceDescription{
        .package = "example/calc",
        .name = "Calc",
        .methods = {
            {.name = "Add",
             .args = {Type::kInt, Type::kInt},
             .results = {Type::kInt, Type::kError},
             .invoke =
                 [](const zsync::Context&, const std::vector<Value>& a) {
                   return std::vector<Value>{
                       Value::Of(a[0].json.get<int64_t>() + a[1].json.get<int64_t>()),
                       Value::NoError()};
                 }},
            {.name = "Slow",
             .args = {},
             .results = {Type::kBool},
             .invoke =
                 [release](const zsync::Context&, const std::vector<Value>&) {
                   release->Wait();
                   return std::vector<Value>{Value::Of(true)};
                 }},
        }};
  }

  void StartBoth() {
    ASSERT_TRUE(a_->Start(zsync::Context::Background()).has_value());
    ASSERT_TRUE(b_->Start(zsync::Context::Background()).has_value());
    ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().size() == 2; }, 20s));
  }

  std::unique_ptr<certs::Certs> certs_;
  ::zelk::testing::support::TempDir dir_;
  std::unique_ptr<fake::FakeHolt> fake_;
  std::shared_ptr<zlog::MemorySink> sink_;
  std::shared_ptr<holt::Plugin> a_, b_;
};

TEST_F(RPCRelayTest, CallsThroughTheServiceArePairedAndAnswered) {
  zsync::Signal release;
  a_ = Component("comp-a", "1");
  b_ = Component("comp-b", "2");
  auto client =
      AsRPCClient(a_, Calc(&release), *id::NewComponentID("comp-b"), *id::NewInstanceID("2"));
  AsRPCService(b_, Calc(&release));
  StartBoth();

  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&, t] {
      auto [ctx, cancel] = zsync::WithTimeout(zsync::Context::Background(), 20s);
      auto r = client->Call(ctx, "Add", {Value::Of(t * 10), Value::Of(5)});
      cancel();
      if (r && (*r)[0].json == t * 10 + 5 && !(*r)[1].error) right++;
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(right, 2);
  bool saw_answer = false;
  for (const auto& s : fake_->Sent()) {
    if (s.sender.component == "comp-b" && s.message.payload() == "[5,null]") saw_answer = true;
    EXPECT_TRUE(s.relayed);
  }
  EXPECT_TRUE(saw_answer);

  // A call whose context ends first; its answer comes late and is only logged.
  auto [ctx, cancel] = zsync::WithTimeout(zsync::Context::Background(), 200ms);
  auto slow = client->Call(ctx, "Slow", {});
  cancel();
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().Text(), "RPC call did not complete before timeout");
  release.Close();
  EXPECT_TRUE(sink_->WaitForMessage(
      "Unexpected result of a call. The RPC server was processing longer than call timeout.", 20s));
}

TEST_F(RPCRelayTest, MismatchedResultsAreLoggedByTheDispatch) {
  zsync::Signal release;
  release.Close();
  a_ = Component("comp-a", "1");
  b_ = Component("comp-b", "2");
  auto three = Calc(&release);
  three.methods[0].results = {Type::kInt, Type::kInt, Type::kError};
  auto client = AsRPCClient(a_, three, *id::NewComponentID("comp-b"), *id::NewInstanceID("2"));
  AsRPCService(b_, Calc(&release));
  StartBoth();
  auto [ctx, cancel] = zsync::WithTimeout(zsync::Context::Background(), 500ms);
  auto r = client->Call(ctx, "Add", {Value::Of(1), Value::Of(2)});
  cancel();
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(sink_->WaitForMessage("Failed to handle RPC response message", 20s));
  auto logged = sink_->WithMessage("Failed to handle RPC response message");
  EXPECT_EQ(logged[0].fields.at("error").AsString(),
            "mismatched number of received RPC results, expected 3 but received 2");
  EXPECT_EQ(logged[0].fields.at("rpc-client-name").AsInt(), 0);
}

}  // namespace
}  // namespace zelk::holt_plugin_lib::pkg::rpc
