#include "testing/holt/fake_holt.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "holt-api-public/holt-client/grpc/deprecated_fields.h"
#include "holt-api-public/holt-client/grpc/plugins.grpc.pb.h"

namespace zelk::testing::holt {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Pair;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A component's end of the connection: a channel with its client certificate.
struct Client {
  Client(const certs::Certs& certs, const certs::Pair& pair, const std::string& target) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = Read(certs.ca.cert);
    ssl.pem_cert_chain = Read(pair.cert);
    ssl.pem_private_key = Read(pair.key);
    channel = grpc::CreateChannel(target, grpc::SslCredentials(ssl));
    stub = plugins::PluginsService::NewStub(channel);
  }
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<plugins::PluginsService::Stub> stub;
};

void Deadline(grpc::ClientContext* context, std::chrono::seconds s = 10s) {
  context->set_deadline(std::chrono::system_clock::now() + s);
}

class FakeHoltTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
    ASSERT_TRUE(made) << made.error().Text();
    certs_ = std::make_unique<certs::Certs>(std::move(*made));
    auto started = FakeHolt::Start(*certs_);
    ASSERT_TRUE(started) << started.error().Text();
    fake_ = std::move(*started);
  }

  certs::Pair Component(const std::string& id, const std::string& instance) {
    auto pair = certs_->MakeClient(id + "-" + instance, "/OU=" + instance + "/CN=" + id);
    EXPECT_TRUE(pair) << pair.error().Text();
    return pair.value_or(certs::Pair{});
  }

  std::unique_ptr<certs::Certs> certs_;
  std::unique_ptr<FakeHolt> fake_;
};

TEST_F(FakeHoltTest, OnlyClientsOfItsCaGetAnswers) {
  EXPECT_GT(fake_->port(), 0);
  plugins::GetKetParamsResponse params;
  params.set_ket_base_url("https://ket.example");
  params.set_entity_id("e");
  fake_->SetKetParams(params);
  fake_->SetTokens({"access", "id", "client-1"});

  Client good(*certs_, certs_->client, fake_->target());
  {
    grpc::ClientContext context;
    Deadline(&context);
    plugins::GetKetParamsResponse got;
    ASSERT_TRUE(good.stub->GetKetParams(&context, {}, &got).ok());
    EXPECT_EQ(got.ket_base_url(), "https://ket.example");
    EXPECT_EQ(got.entity_id(), "e");
  }
  {
    grpc::ClientContext a, b, c;
    Deadline(&a), Deadline(&b), Deadline(&c);
    plugins::GetAccessTokenResponse access;
    plugins::GetIDTokenResponse id;
    plugins::GetHoltClientIDResponse client;
    ASSERT_TRUE(good.stub->GetAccessToken(&a, {}, &access).ok());
    ASSERT_TRUE(good.stub->GetIDToken(&b, {}, &id).ok());
    ASSERT_TRUE(good.stub->GetHoltClientID(&c, {}, &client).ok());
    EXPECT_EQ(plugins::AccessToken(access), "access");
    EXPECT_EQ(plugins::IDToken(id), "id");
    EXPECT_EQ(plugins::HoltClientID(client), "client-1");
  }

  Client stranger(*certs_, certs_->other_client, fake_->target());
  grpc::ClientContext context;
  Deadline(&context, 5s);
  plugins::GetKetParamsResponse got;
  EXPECT_EQ(stranger.stub->GetKetParams(&context, {}, &got).error_code(),
            grpc::StatusCode::UNAVAILABLE);

  auto calls = fake_->Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "GetKetParams");
  EXPECT_EQ(calls[0].peer.component, "zelk client");
  EXPECT_EQ(calls[0].peer.instance, "");
}

TEST_F(FakeHoltTest, SentMessagesAreRecordedAndRelayedWithTheSendersIds) {
  Client a(*certs_, Component("comp-a", "inst-1"), fake_->target());
  Client b(*certs_, Component("comp-b", "inst-2"), fake_->target());

  // Sent before comp-b listens: it waits for comp-b's stream.
  {
    grpc::ClientContext context;
    Deadline(&context);
    plugins::SendMessageRequest request;
    *request.mutable_message() =
        MakeMessage({{"qv-jex-content-type", {"qv-holt-rpc-request"}},
                     {"qv-jex-message-destination-plugin-id", {"comp-b"}},
                     {"qv-jex-message-destination-plugin-instance-id", {"inst-2"}},
                     {"qv-vornclient-plugin-id", {"forged"}}},
                    "payload");
    plugins::SendMessageResponse response;
    ASSERT_TRUE(a.stub->SendMessage(&context, request, &response).ok());
  }
  // No destination: recorded only.
  {
    grpc::ClientContext context;
    Deadline(&context);
    plugins::SendMessageRequest request;
    *request.mutable_message() = MakeMessage({{"qv-jex-content-type", {"error"}}});
    plugins::SendMessageResponse response;
    ASSERT_TRUE(a.stub->SendMessage(&context, request, &response).ok());
  }
  auto sent = fake_->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].sender, (Identity{"comp-a", "inst-1"}));
  EXPECT_TRUE(sent[0].relayed);
  EXPECT_FALSE(sent[1].relayed);
  EXPECT_EQ(sent[1].message.headers().at("qv-jex-content-type").values(0), "error");

  grpc::ClientContext context;
  Deadline(&context);
  auto reader = b.stub->GetMessages(&context, {});
  plugins::GetMessagesResponse response;
  ASSERT_TRUE(reader->Read(&response));
  const auto& headers = response.message().headers();
  EXPECT_THAT(headers.at("qv-vornclient-plugin-id").values(), ElementsAre("comp-a"));
  EXPECT_THAT(headers.at("qv-vornclient-plugin-instance-id").values(), ElementsAre("inst-1"));
  EXPECT_THAT(headers.at("qv-jex-content-type").values(), ElementsAre("qv-holt-rpc-request"));
  EXPECT_EQ(response.message().payload(), "payload");
  EXPECT_THAT(fake_->OpenStreams(), ElementsAre(Identity{"comp-b", "inst-2"}));

  // Held relays wait until released, then arrive in order.
  fake_->HoldRelays(true);
  for (const char* id : {"1", "2"}) {
    grpc::ClientContext send;
    Deadline(&send);
    plugins::SendMessageRequest request;
    *request.mutable_message() =
        MakeMessage({{"qv-holt-rpc-call-id", {id}},
                     {"qv-jex-message-destination-plugin-id", {"comp-b"}},
                     {"qv-jex-message-destination-plugin-instance-id", {"inst-2"}}});
    plugins::SendMessageResponse ignored;
    ASSERT_TRUE(a.stub->SendMessage(&send, request, &ignored).ok());
  }
  EXPECT_EQ(fake_->Sent().size(), 4u);
  fake_->HoldRelays(false);
  for (const char* id : {"1", "2"}) {
    ASSERT_TRUE(reader->Read(&response));
    EXPECT_THAT(response.message().headers().at("qv-holt-rpc-call-id").values(), ElementsAre(id));
  }

  // Without recording only the count grows; relaying goes on.
  fake_->SetRecording(false);
  {
    grpc::ClientContext send;
    Deadline(&send);
    plugins::SendMessageRequest request;
    *request.mutable_message() =
        MakeMessage({{"qv-holt-rpc-call-id", {"3"}},
                     {"qv-jex-message-destination-plugin-id", {"comp-b"}},
                     {"qv-jex-message-destination-plugin-instance-id", {"inst-2"}}});
    plugins::SendMessageResponse ignored;
    ASSERT_TRUE(a.stub->SendMessage(&send, request, &ignored).ok());
  }
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_EQ(fake_->SentCount(), 5);
  EXPECT_EQ(fake_->Sent().size(), 4u);
  fake_->SetRecording(true);

  // A scripted message to one component while its stream is open, then the stream is ended.
  fake_->DeliverTo({"comp-b", "inst-2"}, MakeMessage({{"qv-jex-content-type", {"x"}}}));
  ASSERT_TRUE(reader->Read(&response));
  EXPECT_THAT(response.message().headers().at("qv-jex-content-type").values(), ElementsAre("x"));
  fake_->EndMessageStreams();
  EXPECT_FALSE(reader->Read(&response));
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().empty(); }, 10s));
}

TEST_F(FakeHoltTest, SyncAndSettingsAnswerTheirScripts) {
  Client client(*certs_, certs_->client, fake_->target());
  SyncScript script = SyncScript::Full(7, "h", {{"k", "task", "abc", 7}, {"k2", "task", "", 7}});
  script.metadata.emplace_back("qv-vornclient-plugin-config-revision", "8");  // a second value
  fake_->SetSync(script);
  {
    grpc::ClientContext context;
    Deadline(&context);
    plugins::SyncConfigurationRequest request;
    request.set_revision(3);
    auto reader = client.stub->SyncConfiguration(&context, request);
    std::vector<std::string> keys;
    for (plugins::SyncConfigurationResponse r; reader->Read(&r);) keys.push_back(r.key());
    ASSERT_TRUE(reader->Finish().ok());
    EXPECT_THAT(keys, ElementsAre("k", "k2"));
    std::vector<std::pair<std::string, std::string>> metadata;
    for (const auto& [k, v] : context.GetServerInitialMetadata()) {
      if (std::string(k.data(), k.size()).starts_with("qv-")) {
        metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
    }
    EXPECT_THAT(metadata, ElementsAre(Pair("qv-vornclient-plugin-config-full", "true"),
                                      Pair("qv-vornclient-plugin-config-revision", "7"),
                                      Pair("qv-vornclient-plugin-config-revision", "8"),
                                      Pair("qv-vornclient-plugin-config-revision-hash", "h")));
  }
  EXPECT_THAT(fake_->SyncRevisions(), ElementsAre(3));

  plugins::GetSettingsResponse first, second;
  auto* s = first.add_settings();
  s->set_key("a");
  s->set_value("1");
  second.add_array_settings()->set_key("b");
  fake_->SetSettings({first, second});
  {
    grpc::ClientContext context;
    Deadline(&context);
    auto reader = client.stub->GetSettings(&context, {});
    plugins::GetSettingsResponse r;
    ASSERT_TRUE(reader->Read(&r));
    EXPECT_EQ(r.settings(0).key(), "a");
    ASSERT_TRUE(reader->Read(&r));
    EXPECT_EQ(r.array_settings(0).key(), "b");
    EXPECT_FALSE(reader->Read(&r));
    EXPECT_TRUE(reader->Finish().ok());
  }
  EXPECT_EQ(fake_->SettingsCalls(), 1);

  // A scripted failure of one method, then cleared.
  fake_->SetStatus("SyncConfiguration", grpc::Status(grpc::StatusCode::INTERNAL, "boom"));
  {
    grpc::ClientContext context;
    Deadline(&context);
    auto reader = client.stub->SyncConfiguration(&context, {});
    plugins::SyncConfigurationResponse r;
    EXPECT_FALSE(reader->Read(&r));
    auto status = reader->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), "boom");
  }
  fake_->SetStatus("SyncConfiguration", grpc::Status::OK);
  {
    grpc::ClientContext context;
    Deadline(&context);
    auto reader = client.stub->SyncConfiguration(&context, {});
    plugins::SyncConfigurationResponse r;
    while (reader->Read(&r)) {
    }
    EXPECT_TRUE(reader->Finish().ok());
  }
  EXPECT_THAT(fake_->SyncRevisions(), ElementsAre(3, 0));  // the failed call is not counted
}

TEST_F(FakeHoltTest, StoppedAndStartedAgainOnItsPort) {
  Client client(*certs_, certs_->client, fake_->target());
  const int port = fake_->port();
  grpc::ClientContext context;
  Deadline(&context, 30s);
  auto reader = client.stub->GetMessages(&context, {});
  ASSERT_TRUE(fake_->WaitFor([&] { return fake_->OpenStreams().size() == 1; }, 10s));

  fake_->Stop();
  EXPECT_FALSE(fake_->running());
  plugins::GetMessagesResponse response;
  EXPECT_FALSE(reader->Read(&response));
  EXPECT_FALSE(reader->Finish().ok());
  // Delivered while stopped: waits for the next stream.
  fake_->Deliver(MakeMessage({{"qv-jex-content-type", {"sync-configuration"}}}));

  ASSERT_TRUE(fake_->Restart());
  EXPECT_TRUE(fake_->running());
  EXPECT_EQ(fake_->port(), port);
  grpc::ClientContext again;
  Deadline(&again, 30s);
  again.set_wait_for_ready(true);  // the channel reconnects to the restarted fake
  auto second = client.stub->GetMessages(&again, {});
  ASSERT_TRUE(second->Read(&response));
  EXPECT_THAT(response.message().headers().at("qv-jex-content-type").values(),
              ElementsAre("sync-configuration"));
  again.TryCancel();
  second->Finish();
}

TEST_F(FakeHoltTest, CertificateDataJSONHoldsThePemTexts) {
  const std::string json = CertificateDataJSON(*certs_, certs_->client);
  ASSERT_EQ(json.rfind("{\"CaPublic\":\"-----BEGIN CERTIFICATE-----\\n", 0), 0u) << json;
  EXPECT_NE(json.find("\",\"ClientPublic\":\"-----BEGIN CERTIFICATE-----\\n"), std::string::npos);
  EXPECT_NE(json.find("\",\"ClientPrivate\":\"-----BEGIN RSA PRIVATE KEY-----\\n"),
            std::string::npos);
  EXPECT_EQ(json.find('\n'), std::string::npos);
  EXPECT_EQ(json.back(), '}');
  EXPECT_EQ(CertificateDataJSON(*certs_, {"/nonexistent", "/nonexistent"}), "");
}

TEST(FakeHoltStartTest, BadCredentialsFailToStart) {
  FakeHolt::Options options;
  options.ca_pem = "not a certificate";
  options.server_cert_pem = "not a certificate";
  options.server_key_pem = "not a key";
  auto fake = FakeHolt::Start(options);
  EXPECT_FALSE(fake);
}

}  // namespace
}  // namespace zelk::testing::holt
