#include "mgmt/holtc/client/client.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mgmt/holtc/log/log.h"
#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "testing/certs/certs.h"
#include "testing/holt/fake_holt.h"
#include "testing/support/eventually.h"
#include "testing/support/read_all.h"

namespace zelk::mgmt::holtc::client {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fake = ::zelk::testing::holt;
namespace certs = ::zelk::testing::certs;
namespace zsync = ::zelk::pkg::sync;
namespace zlog = ::zelk::pkg::log;

constexpr std::chrono::milliseconds kLong = 20s;

// A pipe whose read end stands in for the daemon's standard input.
struct Input {
  int read = -1;
  int write = -1;
  ~Input() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
  void CloseWrite() {
    if (write >= 0) close(write);
    write = -1;
  }
};

std::unique_ptr<Input> MakeInput(std::string_view text, bool keep_open = false) {
  auto in = std::make_unique<Input>();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return in;
  in->read = fds[0];
  in->write = fds[1];
  if (!text.empty() && write(in->write, text.data(), text.size()) < 0) ADD_FAILURE() << "write";
  if (!keep_open) in->CloseWrite();
  return in;
}

std::string Field(const zlog::Record& r, const std::string& key) {
  auto it = r.fields.find(key);
  return it == r.fields.end() ? "<absent>" : pkg::value::Sprint(it->second);
}

std::string Decode(const std::string& b64) {
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that stand for the fill characters.
  const size_t fill = b64.ends_with("==") ? 2 : b64.ends_with("=") ? 1 : 0;
  out.resize(out.size() - std::min(fill, out.size()));
  return out;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = zlog::CaptureForTest();
    auto c = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
    ASSERT_TRUE(c) << c.error().Text();
    certs_ = std::make_unique<certs::Certs>(std::move(*c));
    auto f = fake::FakeHolt::Start(*certs_);
    ASSERT_TRUE(f) << f.error().Text();
    fake_ = std::move(*f);
    record_ = fake::CertificateDataJSON(*certs_, certs_->client);
    ASSERT_FALSE(record_.empty());
    auto [ctx, cancel] = zsync::WithCancel(zsync::WithValue(
        zsync::Context::Background(), log::kLogKey, zlog::Entry().With("module", "holtc-client")));
    ctx_ = ctx;
    cancel_ = cancel;
  }
  void TearDown() override {
    if (cancel_) cancel_();
  }

  config::Config Cfg(int64_t port = -1) const {
    config::Config c = config::GetDefaultConfig();
    c.Port = port < 0 ? fake_->port() : port;
    return c;
  }

  // A client connected to the fake over its own input holding the certificate record.
  std::shared_ptr<Client> Connected() {
    inputs_.push_back(MakeInput(record_));
    auto c = NewClient(Cfg(), {.certs_fd = inputs_.back()->read});
    auto r = c->Connect(ctx_);
    EXPECT_TRUE(r) << r.error().Text();
    return c;
  }

  std::shared_ptr<zlog::MemorySink> sink_;
  std::unique_ptr<certs::Certs> certs_;
  std::unique_ptr<fake::FakeHolt> fake_;
  std::string record_;
  std::vector<std::unique_ptr<Input>> inputs_;
  zsync::Context ctx_;
  zsync::CancelFunc cancel_;
};

TEST_F(ClientTest, EveryServiceOperationNeedsAConnection) {
  auto c = NewClient(Cfg(4321));
  EXPECT_EQ(c->Endpoint(), "127.0.0.1:4321");
  const auto expect_not_connected = [](const Error& e) {
    EXPECT_EQ(e.Text(), "gRPC client not connected");
    EXPECT_TRUE(e.Is(ErrNotConnected()));
  };
  auto sync = c->SyncConfiguration(ctx_, 0);
  ASSERT_FALSE(sync);
  expect_not_connected(sync.error());
  auto messages = c->GetMessages(ctx_);
  ASSERT_FALSE(messages);
  expect_not_connected(messages.error());
  auto sent = c->SendMessage(jex::NewJexMessage(jex::NewEmptyHeaders(), "x"));
  ASSERT_FALSE(sent);
  expect_not_connected(sent.error());
  auto ketken = c->GetKETKEN();
  ASSERT_FALSE(ketken);
  expect_not_connected(ketken.error());
  auto jwt = c->GetJWT();
  ASSERT_FALSE(jwt);
  expect_not_connected(jwt.error());
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(ClientTest, ConnectReadsTheRecordDialsWithItAndKeepsTheKeyOutOfTheLog) {
  auto c = Connected();
  EXPECT_TRUE(sink_->Contains("Using secure communication"));
  auto connected = sink_->WithMessage("Connected to HOLTC");
  ASSERT_EQ(connected.size(), 1u);
  EXPECT_EQ(Field(connected[0], "module"), "holtc-client");
  EXPECT_EQ(Field(connected[0], "block"), "client");
  EXPECT_EQ(Field(connected[0], "function"), "Connect");
  const std::string ca = ::zelk::testing::support::ReadAll(certs_->ca.cert);
  const std::string cert = ::zelk::testing::support::ReadAll(certs_->client.cert);
  const std::string key = ::zelk::testing::support::ReadAll(certs_->client.key);
  auto trace = sink_->WithMessage("Using provided certificates to configure transport credentials");
  ASSERT_EQ(trace.size(), 1u);
  EXPECT_EQ(Field(trace[0], "ca-cert"), ca);
  EXPECT_EQ(Field(trace[0], "client-cert"), cert);
  // No part of the key body reaches any entry.
  const std::string key_line = key.substr(key.find('\n') + 1, 40);
  for (const std::string& line : sink_->Lines()) EXPECT_THAT(line, Not(HasSubstr(key_line)));

  // Certs gives the kept texts in Base64.
  const CertificateData b64 = c->Certs();
  EXPECT_EQ(Decode(b64.CaPublic), ca);
  EXPECT_EQ(Decode(b64.ClientPublic), cert);
  EXPECT_EQ(Decode(b64.ClientPrivate), key);
  EXPECT_EQ(b64.CaPublic.size() % 4, 0u);

  // The calls go to the service over mutual TLS with the client's certificate.
  fake_->SetSync(fake::SyncScript::Partial(3, "h", {}));
  ASSERT_TRUE(c->SyncConfiguration(ctx_, 3));
  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "SyncConfiguration");
  EXPECT_EQ(calls[0].peer.component, "zelk client");
}

TEST_F(ClientTest, CertificatesThatDoNotComeOrDoNotReadFailConnect) {
  struct Case {
    std::string name;
    std::string input;
    bool keep_open;
    std::string want;
  } cases[] = {
      // The 15 s wait shortened: an open input on which nothing is written.
      {"silent", "", true, "failed to read cert credentials: timed out waiting for certificates"},
      {"closed at once", "", false, "failed to read cert credentials: EOF"},
      {"cut short", R"({"CaPublic":"x")", false, "failed to read cert credentials: unexpected EOF"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto in = MakeInput(k.input, k.keep_open);
    auto c = NewClient(Cfg(), {.certs_fd = in->read, .receive_timeout = 300ms});
    auto r = c->Connect(ctx_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), k.want);
    EXPECT_TRUE(c->SyncConfiguration(ctx_, 0).error().Is(ErrNotConnected()));
  }
  EXPECT_FALSE(sink_->Contains("Connected to HOLTC"));
}

TEST_F(ClientTest, TheLibraryRefusalsComeBackUnchanged) {
  // A PKCS #8 key: DialContext's credential check, before anything is dialled.
  auto ec = certs::Certs::Make();
  ASSERT_TRUE(ec) << ec.error().Text();
  auto pkcs8 = MakeInput(fake::CertificateDataJSON(*ec, ec->client));
  auto bad_key = NewClient(Cfg(), {.certs_fd = pkcs8->read});
  auto r = bad_key->Connect(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to decode private key pem, expected RSA PRIVATE KEY block but got instead "
            "PRIVATE KEY");

  // Port 80 is dialled, then refused by the plugin library's option check; the client stays
  // unconnected.
  auto in = MakeInput(record_);
  auto low_port = NewClient(Cfg(80), {.certs_fd = in->read});
  r = low_port->Connect(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "failed to set option: invalid port number");
  EXPECT_TRUE(low_port->SyncConfiguration(ctx_, 0).error().Is(ErrNotConnected()));
  EXPECT_FALSE(sink_->Contains("Connected to HOLTC"));
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(ClientTest, ARerunOnTheSameInputReusesTheRecordReadBefore) {
  auto in = MakeInput(record_);
  {
    auto first = NewClient(Cfg(), {.certs_fd = in->read});
    ASSERT_TRUE(first->Connect(ctx_));
  }
  // The input is at its end now; a second client (the daemon after SIGHUP) connects all the same.
  auto second = NewClient(Cfg(), {.certs_fd = in->read, .receive_timeout = 300ms});
  auto r = second->Connect(ctx_);
  ASSERT_TRUE(r) << r.error().Text();
  fake_->SetSync(fake::SyncScript::Partial(1, "h", {}));
  EXPECT_TRUE(second->SyncConfiguration(ctx_, 1));
  EXPECT_EQ(sink_->WithMessage("Connected to HOLTC").size(), 2u);

  // Another input is read on its own.
  auto other = MakeInput("", true);
  auto third = NewClient(Cfg(), {.certs_fd = other->read, .receive_timeout = 300ms});
  r = third->Connect(ctx_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "failed to read cert credentials: timed out waiting for certificates");
}

TEST_F(ClientTest, AnInsecureCAIsWarnedAboutAndLeavesTheServiceUnverified) {
  const nlohmann::json record = {
      {"CaPublic", "insecure"},
      {"ClientPublic", ::zelk::testing::support::ReadAll(certs_->client.cert)},
      {"ClientPrivate", ::zelk::testing::support::ReadAll(certs_->client.key)}};
  auto in = MakeInput(record.dump());
  auto c = NewClient(Cfg(), {.certs_fd = in->read});
  ASSERT_TRUE(c->Connect(ctx_));
  EXPECT_TRUE(sink_->Contains("Using insecure communication"));
  EXPECT_FALSE(sink_->Contains("Using secure communication"));
  auto [short_ctx, cancel] = zsync::WithTimeout(ctx_, 5s);
  auto sync = c->SyncConfiguration(short_ctx, 0);
  cancel();
  ASSERT_FALSE(sync);
  EXPECT_THAT(sync.error().Text(), HasSubstr("rpc error: code = "));
  EXPECT_TRUE(fake_->Calls().empty());
}

TEST_F(ClientTest, SyncGivesTheRecordsInOrderAndFullOnlyWithRecords) {
  auto c = Connected();
  struct Case {
    std::string name;
    fake::SyncScript script;
    bool want_full;
    size_t want_records;
  } cases[] = {
      {"full, no records", fake::SyncScript::Full(9, "h9", {}), false, 0},
      {"partial, no records", fake::SyncScript::Partial(9, "h9", {}), false, 0},
      {"full", fake::SyncScript::Full(9, "h9", {{"b", "task", "one", 5}, {"a", "x", "", 9}}), true,
       2},
      {"partial", fake::SyncScript::Partial(9, "h9", {{"b", "task", "one", 5}}), false, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake_->SetSync(k.script);
    auto r = c->SyncConfiguration(ctx_, 4);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->ShouldCleanUpZelk, k.want_full);
    ASSERT_EQ(r->Records.size(), k.want_records);
    if (k.want_records > 0) {
      EXPECT_EQ(r->Records[0].Key, "b");
      EXPECT_EQ(r->Records[0].Type, "task");
      EXPECT_EQ(r->Records[0].Revision, 5);
      EXPECT_EQ(r->Records[0].Payload, "one");
    }
    if (k.want_records > 1) {
      EXPECT_EQ(r->Records[1].Key, "a");
      EXPECT_EQ(r->Records[1].Revision, 9);
      EXPECT_EQ(r->Records[1].Payload, "");
    }
  }
  EXPECT_EQ(fake_->SyncRevisions(), (std::vector<int64_t>{4, 4, 4, 4}));
  // Only syncs with records are applied.
  EXPECT_EQ(sink_->WithMessage("Received configuration metadata").size(), 4u);
  auto applied = sink_->WithMessage("Applying received configuration");
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(Field(applied[0], "server-revision"), "9");
  EXPECT_EQ(Field(applied[0], "revision-hash"), "h9");
  EXPECT_EQ(Field(applied[0], "records-length"), "2");
  EXPECT_EQ(Field(applied[0], "is-full"), "true");
  EXPECT_EQ(Field(applied[0], "function"), "SyncConfiguration");

  // The service's errors come back unchanged.
  fake_->SetSync({.metadata = {},
                  .records = {},
                  .status = grpc::Status(grpc::StatusCode::INTERNAL, "broken")});
  auto failed = c->SyncConfiguration(ctx_, 4);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "rpc error: code = Internal desc = broken");
}

TEST_F(ClientTest, RecordPayloadsAreLoggedAtTraceWithTheirSecretsMasked) {
  auto c = Connected();
  fake_->SetSync(fake::SyncScript::Full(
      2, "h",
      {{"k1", "task", R"({"token":"T0PS3CRET","name":"n"})", 1},
       {"k2", "task", "certs:\n  ClientPrivate: K3YT3XT\nplain: visible\n", 2}}));
  ASSERT_TRUE(c->SyncConfiguration(ctx_, 0));
  auto logged = sink_->WithMessage("config record received");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(Field(logged[0], "key"), "k1");
  EXPECT_EQ(Field(logged[0], "type"), "task");
  EXPECT_EQ(Field(logged[0], "revision"), "1");
  EXPECT_THAT(Field(logged[0], "payload"), HasSubstr(R"("name":"n")"));
  EXPECT_THAT(Field(logged[1], "payload"), HasSubstr("plain: visible"));
  for (const std::string& line : sink_->Lines()) {
    EXPECT_THAT(line, Not(HasSubstr("T0PS3CRET")));
    EXPECT_THAT(line, Not(HasSubstr("K3YT3XT")));
  }

  // Below trace nothing of the records is logged.
  sink_->Clear();
  zlog::Default()->SetLevel(zlog::Level::kInfo);
  ASSERT_TRUE(c->SyncConfiguration(ctx_, 0));
  EXPECT_FALSE(sink_->Contains("config record received"));
  EXPECT_TRUE(sink_->Contains("Applying received configuration"));
}

TEST_F(ClientTest, MessagesArriveInOrderAndTheQueueClosesWithTheStream) {
  auto c = Connected();
  auto queue = c->GetMessages(ctx_);
  ASSERT_TRUE(queue) << queue.error().Text();
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().size() == 1; }, kLong));
  fake_->Deliver(fake::MakeMessage({{"qv-jex-content-type", {"sync-configuration"}}}, "one"));
  fake_->Deliver(fake::MakeMessage({{"X-Name", {"a", "b"}}}, R"({"password":"PW0RD"})"));
  auto first = queue->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Message, "one");
  EXPECT_EQ(first->Headers->GetValue("qv-jex-content-type").value_or("?"), "sync-configuration");
  auto second = queue->Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Message, R"({"password":"PW0RD"})");
  EXPECT_EQ((*second->Headers->Get("x-name"))->GetHeaderValues().size(), 2u);
  auto received = sink_->WithMessage("message received");
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].level, zlog::Level::kDebug);
  EXPECT_EQ(Field(received[0], "payload"), "one");
  EXPECT_EQ(Field(received[0], "function"), "GetMessages");
  for (const std::string& line : sink_->Lines()) EXPECT_THAT(line, Not(HasSubstr("PW0RD")));

  // The service ends the stream: the queue closes.
  fake_->EndMessageStreams();
  EXPECT_EQ(queue->Recv(), std::nullopt);

  // A stream whose caller's context ends closes its queue too, and a reader nobody takes from
  // does not wait past it.
  auto [stream_ctx, cancel] = zsync::WithCancel(ctx_);
  auto again = c->GetMessages(stream_ctx);
  ASSERT_TRUE(again);
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().size() == 1; }, kLong));
  fake_->Deliver(fake::MakeMessage({}, "never taken"));
  ASSERT_TRUE(sink_->WaitForMessage("message received", kLong));
  cancel();
  // The hand-over waiting at the end may still go through, as either case of a select may; then
  // the queue ends.
  if (auto late = again->Recv()) {
    EXPECT_EQ(late->Message, "never taken");
  }
  EXPECT_EQ(again->Recv(), std::nullopt);
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().empty(); }, kLong));
}

TEST_F(ClientTest, TheEndOfTheConnectContextClosesTheConnection) {
  auto c = Connected();
  auto queue = c->GetMessages(ctx_);
  ASSERT_TRUE(queue);
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().size() == 1; }, kLong));
  cancel_();
  EXPECT_EQ(queue->Recv(), std::nullopt);
  EXPECT_TRUE(::zelk::testing::support::Eventually(
      [&] {
        auto r = c->SendMessage(jex::NewJexMessage(jex::NewEmptyHeaders(), ""));
        return !r && r.error().Is(ErrNotConnected());
      },
      kLong));
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().empty(); }, kLong));
  // What was read at Connect stays.
  EXPECT_FALSE(c->Certs().ClientPublic.empty());
}

TEST_F(ClientTest, SendMessageAndTheTokensAreSingleCalls) {
  auto c = Connected();
  auto headers = jex::NewEmptyHeaders();
  headers->AppendValue("qv-jex-content-type", "task-error");
  ASSERT_TRUE(c->SendMessage(jex::NewJexMessage(headers, R"({"message":"m"})")));
  auto sent = fake_->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].message.payload(), R"({"message":"m"})");

  fake_->SetStatus("SendMessage", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  auto r = c->SendMessage(jex::NewJexMessage(headers, "x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc error: code = Unavailable desc = down");

  fake::plugins::GetKetParamsResponse params;
  params.set_access_token("ACCESS");
  params.set_id_token("ID");
  fake_->SetKetParams(params);
  EXPECT_EQ(c->GetKETKEN().value_or("?"), "ACCESS");
  EXPECT_EQ(c->GetJWT().value_or("?"), "ID");

  fake_->SetStatus("GetKetParams", grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "no"));
  for (auto token : {c->GetKETKEN(), c->GetJWT()}) {
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().Text(), "rpc error: code = PermissionDenied desc = no");
  }
  int ket_calls = 0;
  for (const auto& call : fake_->Calls()) ket_calls += call.method == "GetKetParams";
  EXPECT_EQ(ket_calls, 4);
}

}  // namespace
}  // namespace zelk::mgmt::holtc::client
