// Clients and services over an in-memory relay that adds the sender's ids, as the holt service
// does, and hands each side its messages on a reader thread of its own (no gRPC, so the suite
// also runs under ThreadSanitizer).
#include "holt-plugin-lib/pkg/rpc/rpc.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/log/log.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/select.h"
#include "pkg/sync/signal.h"
#include "testing/support/eventually.h"

namespace zelk::holt_plugin_lib::pkg::rpc {
namespace {

namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;
using ::zelk::testing::support::Eventually;
using namespace std::chrono_literals;

// One side of the relay: what it sends goes to the other side's reader thread.
class Side : public MessageSender {
 public:
  Side(std::string id, std::string instance) : id_(std::move(id)), instance_(std::move(instance)) {}
  ~Side() override { Stop(); }

  void Connect(Side* peer) { peer_ = peer; }
  void Start() {
    reader_ = std::thread([this] {
      while (auto m = inbox_.Recv()) Dispatch(*m);
    });
  }
  void Stop() {
    inbox_.Close();
    if (reader_.joinable()) reader_.join();
  }

  Result<> SendMessage(const zsync::Context&, const jex::JexMessage& msg) override {
    // The service stamps the sender's ids on the way.
    auto copy = jex::NewEmptyHeaders();
    const auto all = msg.Headers->GetAllHeaders();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      copy->AppendValues((*it)->GetHeaderName(), (*it)->GetHeaderValues());
    }
    copy->Set(jex::NewHeader("qv-vornclient-plugin-id", {id_}));
    copy->Set(jex::NewHeader("qv-vornclient-plugin-instance-id", {instance_}));
    {
      std::lock_guard lock(mu_);
      sent_.push_back(msg);
    }
    if (peer_ == nullptr) return {};
    if (!peer_->inbox_.Send(jex::NewJexMessage(copy, msg.Message))) return Fail("relay closed");
    return {};
  }

  std::vector<jex::JexMessage> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<std::string> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

  std::shared_ptr<Client> client;
  std::shared_ptr<Service> service;

 private:
  void Dispatch(jex::JexMessage m) {
    auto type = m.Headers->GetValue("qv-jex-content-type");
    Result<bool> r = false;
    if (type && *type == "qv-holt-rpc-request" && service) {
      r = service->HandleRequest(zsync::Context::Background(), &m);
    } else if (type && *type == "qv-holt-rpc-response" && client) {
      r = client->HandleResponse(zsync::Context::Background(), &m);
    }
    if (!r) {
      std::lock_guard lock(mu_);
      errors_.push_back(r.error().Text());
    }
  }

  std::string id_, instance_;
  Side* peer_ = nullptr;
  zsync::Channel<jex::JexMessage> inbox_{64};
  std::thread reader_;
  std::mutex mu_;
  std::vector<jex::JexMessage> sent_;
  std::vector<std::string> errors_;
};

id::ComponentID CID(const char* s) { return *id::NewComponentID(s); }
id::InstanceID IID(const char* s) { return *id::NewInstanceID(s); }

class RPCTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<zlog::MemorySink>();
    zlog::Default()->SetSink(sink_);
  }
  void TearDown() override {
    a_.Stop();
    b_.Stop();
    zlog::Default()->SetSink(std::make_shared<zlog::FdSink>(2));
  }

  static InterfaceDescription Calc(zsync::Signal* release = nullptr) {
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
            {.name = "Ping",
             .args = {},
             .results = {Type::kString},
             .invoke =
                 [](const zsync::Context&, const std::vector<Value>&) {
                   return std::vector<Value>{Value::Of("pong")};
                 }},
            {.name = "Fail",
             .args = {},
             .results = {Type::kError},
             .invoke =
                 [](const zsync::Context&, const std::vector<Value>&) {
                   return std::vector<Value>{Value::Err(Error("boom"))};
                 }},
            {.name = "Slow",
             .args = {},
             .results = {Type::kBool},
             .invoke =
                 [release](const zsync::Context&, const std::vector<Value>&) {
                   if (release != nullptr) release->Wait();
                   return std::vector<Value>{Value::Of(true)};
                 }},
            {.name = "Pair", .args = {}, .results = {Type::kInt, Type::kError}, .invoke = nullptr},
        }};
  }

  // a calls, b serves; the client's description may differ from the service's.
  void Wire(InterfaceDescription client_side, InterfaceDescription service_side) {
    a_.Connect(&b_);
    b_.Connect(&a_);
    a_.client = NewClient(std::move(client_side), std::shared_ptr<MessageSender>(&a_, [](auto*) {}),
                          CID("comp-b"), IID("2"));
    b_.service =
        NewService(std::move(service_side), std::shared_ptr<MessageSender>(&b_, [](auto*) {}));
    a_.Start();
    b_.Start();
  }

  Result<std::vector<Value>> CallFor(std::string_view method, std::vector<Value> args,
                                     std::chrono::milliseconds t = 10s) {
    auto [ctx, cancel] = zsync::WithTimeout(zsync::Context::Background(), t);
    auto r = a_.client->Call(ctx, method, std::move(args));
    cancel();
    return r;
  }

  std::shared_ptr<zlog::MemorySink> sink_;
  Side a_{"comp-a", "1"};
  Side b_{"comp-b", "2"};
};

TEST_F(RPCTest, CallCarriesHeadersAndArgumentsAndGetsItsResults) {
  Wire(Calc(), Calc());
  auto r = CallFor("Add", {Value::Of(2), Value::Of(3)});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].json, 5);
  EXPECT_FALSE((*r)[1].error.has_value());

  auto req = a_.Sent().at(0);
  EXPECT_EQ(req.Message, "[2,3]");
  auto names = [](const jex::JexMessage& m) {
    std::vector<std::string> out;
    for (const auto& h : m.Headers->GetAllHeaders()) out.push_back(h->GetHeaderName());
    return out;
  };
  // Newest first: the content type was added last.
  EXPECT_EQ(names(req), (std::vector<std::string>{
                            "qv-jex-content-type", "qv-jex-message-destination-plugin-instance-id",
                            "qv-jex-message-destination-plugin-id", "qv-jex-message-destination",
                            "qv-holt-rpc-call-id", "qv-holt-rpc-method", "qv-holt-rpc-interface",
                            "qv-holt-rpc-package"}));
  EXPECT_EQ(*req.Headers->GetValue("qv-jex-message-destination-plugin-id"), "comp-b");
  EXPECT_EQ(req.Headers->GetValue("qv-holt-rpc-call-id")->size(), 36u);
  auto resp = b_.Sent().at(0);
  EXPECT_EQ(resp.Message, "[5,null]");
  EXPECT_EQ(*resp.Headers->GetValue("qv-jex-content-type"), "qv-holt-rpc-response");
  EXPECT_EQ(*resp.Headers->GetValue("qv-jex-message-destination-plugin-id"), "comp-a");
  EXPECT_EQ(*resp.Headers->GetValue("qv-jex-message-destination-plugin-instance-id"), "1");
  EXPECT_EQ(*resp.Headers->GetValue("qv-holt-rpc-call-id"),
            *req.Headers->GetValue("qv-holt-rpc-call-id"));

  // A method of the context alone sends null.
  auto ping = CallFor("Ping", {});
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ((*ping)[0].json, "pong");
  EXPECT_EQ(a_.Sent().at(1).Message, "null");
}

TEST_F(RPCTest, RemoteErrorTravelsAsAnEmptyObjectAndEndsTheCallAtOnce) {
  Wire(Calc(), Calc());
  auto start = std::chrono::steady_clock::now();
  auto r = CallFor("Fail", {}, 60s);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE((*r)[0].error.has_value());
  EXPECT_EQ((*r)[0].error->Text(), kRemoteError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(b_.Sent().at(0).Message, "[{}]");
}

TEST_F(RPCTest, ConcurrentCallsArePairedByTheirIdentifiers) {
  Wire(Calc(), Calc());
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto r = CallFor("Add", {Value::Of(t * 1000), Value::Of(i)});
        if (!r || (*r)[0].json != t * 1000 + i) wrong++;
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(RPCTest, TimedOutCallAndItsLateAnswer) {
  zsync::Signal release;
  Wire(Calc(&release), Calc(&release));
  auto r = CallFor("Slow", {}, 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "RPC call did not complete before timeout");
  release.Close();
  ASSERT_TRUE(sink_->WaitForMessage(
      "Unexpected result of a call. The RPC server was processing longer than call timeout.", 10s));
}

TEST_F(RPCTest, ResultsThatDoNotFitTheDescription) {
  auto three = Calc();
  three.methods[0].results = {Type::kInt, Type::kInt, Type::kError};
  Wire(three, Calc());
  auto r = CallFor("Add", {Value::Of(1), Value::Of(1)}, 300ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "RPC call did not complete before timeout");
  ASSERT_TRUE(Eventually([&] { return !a_.Errors().empty(); }));
  EXPECT_EQ(a_.Errors()[0], "mismatched number of received RPC results, expected 3 but received 2");
}

TEST_F(RPCTest, RequestsThatDoNotFitAreRefusedAndNothingIsInvoked) {
  auto client_side = Calc();
  client_side.methods[0].args = {Type::kInt};     // one argument too few
  client_side.methods[1].args = {Type::kString};  // an argument Ping does not take
  client_side.methods.push_back({.name = "Absent", .args = {}, .results = {}, .invoke = nullptr});
  auto typed = Calc();
  typed.methods[0].args = {Type::kString, Type::kInt};  // sends a text where an int is expected
  Wire(client_side, Calc());
  EXPECT_FALSE(CallFor("Add", {Value::Of(1)}, 200ms).has_value());
  EXPECT_FALSE(CallFor("Ping", {Value::Of("x")}, 200ms).has_value());
  EXPECT_FALSE(CallFor("Absent", {}, 200ms).has_value());
  EXPECT_FALSE(CallFor("Pair", {}, 200ms).has_value());
  ASSERT_TRUE(Eventually([&] { return b_.Errors().size() == 4; }));
  EXPECT_EQ(b_.Errors(),
            (std::vector<std::string>{
                "mismatched number of received RPC arguments, expected 2 but received 1",
                "mismatched number of received RPC arguments, expected 0 but received 1",
                "invalid RPC method name", "invalid RPC method name"}));
  EXPECT_TRUE(b_.Sent().empty());
  auto unknown = CallFor("Nope", {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Text(), "invalid RPC method name");

  a_.Stop();
  b_.Stop();
  Side c{"comp-c", "3"}, d{"comp-d", "4"};
  c.Connect(&d);
  d.Connect(&c);
  c.client =
      NewClient(typed, std::shared_ptr<MessageSender>(&c, [](auto*) {}), CID("comp-d"), IID("4"));
  d.service = NewService(Calc(), std::shared_ptr<MessageSender>(&d, [](auto*) {}));
  c.Start();
  d.Start();
  auto [ctx, cancel] = zsync::WithTimeout(zsync::Context::Background(), 200ms);
  EXPECT_FALSE(c.client->Call(ctx, "Add", {Value::Of("x"), Value::Of(1)}).has_value());
  cancel();
  ASSERT_TRUE(Eventually([&] { return d.Errors().size() == 1; }));
  EXPECT_EQ(d.Errors()[0],
            "failed to unmarshal an argument of RPC call: json: cannot unmarshal string into Go "
            "value of type int");
}

TEST_F(RPCTest, MessagesForOthersAreNotTaken) {
  auto sender = std::make_shared<Side>("x", "y");
  auto client = NewClient(Calc(), sender, CID("comp-b"), IID("2"));
  auto service = NewService(Calc(), sender);
  auto msg = [](std::vector<std::pair<const char*, const char*>> headers) {
    auto h = jex::NewEmptyHeaders();
    for (auto& [k, v] : headers) h->AppendValue(k, v);
    return jex::NewJexMessage(h, "[]");
  };
  const auto bg = zsync::Context::Background();
  auto no_id = msg({{"qv-holt-rpc-interface", "Calc"}});
  EXPECT_EQ(client->HandleResponse(bg, &no_id), false);
  auto no_iface = msg({{"qv-holt-rpc-call-id", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
  auto r = client->HandleResponse(bg, &no_iface);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "can't get header value: qv-holt-rpc-interface");
  auto other = msg({{"qv-holt-rpc-call-id", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                    {"qv-holt-rpc-interface", "Other"}});
  EXPECT_EQ(client->HandleResponse(bg, &other), false);
  auto other_req = msg({{"qv-holt-rpc-interface", "Other"}});
  EXPECT_EQ(service->HandleRequest(bg, &other_req), false);
  // A method header with two slashes before the name: Ping is invoked and answered as Ping.
  auto slashed = msg({{"qv-holt-rpc-package", "example/calc"},
                      {"qv-holt-rpc-interface", "Calc"},
                      {"qv-holt-rpc-method", "a/b/Ping"},
                      {"qv-vornclient-plugin-id", "comp-a"},
                      {"qv-vornclient-plugin-instance-id", "1"},
                      {"qv-holt-rpc-call-id", "0f8fad5b-d9cb-469f-a165-70867728950e"}});
  slashed.Message = "null";
  auto h = service->HandleRequest(bg, &slashed);
  ASSERT_TRUE(h.has_value()) << h.error().Text();
  EXPECT_TRUE(*h);
  ASSERT_EQ(sender->Sent().size(), 1u);
  EXPECT_EQ(*sender->Sent()[0].Headers->GetValue("qv-holt-rpc-method"), "Ping");
  EXPECT_EQ(sender->Sent()[0].Message, "[\"pong\"]");
}

}  // namespace
}  // namespace zelk::holt_plugin_lib::pkg::rpc
