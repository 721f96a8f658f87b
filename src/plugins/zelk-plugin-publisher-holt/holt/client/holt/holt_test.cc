// The holt path's message and connection, over a service client that records what it is given.
#include "plugins/zelk-plugin-publisher-holt/holt/client/holt/holt.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "holt-plugin-lib/holt/holt.h"
#include "pkg/log/log.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace zelk::plugins::holt::client::holt {
namespace {

namespace hc = ::zelk::holt_plugin_lib::holt;
namespace sync = ::zelk::pkg::sync;
namespace internal = ::zelk::plugin_lib::v2::internal;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Stands in for the service. SendMessage keeps a copy of the message and notes whether its context
// had a deadline; the other methods return fixed values just to satisfy the interface.
class recordingClient final : public hc::Client {
 public:
  Result<std::string> GetAccessToken(const sync::Context&) override { return ""; }
  Result<std::string> GetIDToken(const sync::Context&) override { return "id"; }
  Result<> GetMessages(const sync::Context&, hc::MessageHandler) override { return {}; }
  Result<std::shared_ptr<hc::KETParams>> GetKETParams(const sync::Context&) override {
    return nullptr;
  }
  Result<std::shared_ptr<hc::Settings>> GetSettings(const sync::Context&) override {
    return nullptr;
  }
  Result<std::string> GetHoltClientID(const sync::Context&) override { return ""; }
  Result<> SendMessage(const sync::Context& ctx, const jex::JexMessage& message) override {
    sent.push_back(message);
    deadlines.push_back(ctx.Deadline().has_value());
    return {};
  }
  Result<hc::SyncConfigurationResult> SyncConfiguration(const sync::Context&, int64_t) override {
    return hc::SyncConfigurationResult{};
  }

  // Entry i of both vectors belongs to the same call. Neither is locked, so a test must send from
  // one thread at a time.
  std::vector<jex::JexMessage> sent;
  std::vector<bool> deadlines;
};

// A lazy connection that is never used: the recording client stands for the service.
std::shared_ptr<HOLTCClient> Over(std::shared_ptr<recordingClient> service) {
  // Creating a channel does not connect it, so nothing has to listen on this port. A non-null
  // channel is still needed, because HOLTCClient::Close reports an error without one.
  return std::make_shared<HOLTCClient>(
      ::grpc::CreateChannel("127.0.0.1:1", ::grpc::InsecureChannelCredentials()),
      std::move(service));
}

// One metric with the integer value 1 and a namespace of two elements, "host" and "up"; tags, unit
// and time stay unset.
Metrics Batch() {
  auto m = std::make_shared<internal::Metric>();
  m->Namespace_ = {{"", "host", ""}, {"", "up", ""}};
  m->Value_ = int64_t{1};
  return {m};
}

TEST(HoltPathClientTest, TheMessageIdComesFirstThenTheDestination) {
  auto service = std::make_shared<recordingClient>();
  Client client(Over(service), pkg::log::Entry());
  // The five seconds are not waited for; they give the context a deadline that the recording
  // client can observe.
  auto [ctx, cancel] = sync::WithTimeout(sync::Context(), std::chrono::seconds(5));
  ASSERT_TRUE(client.Send(ctx, "api-poller", Batch()));
  cancel();
  // This has to be an ASSERT: the lines below read sent[0], which is undefined on an empty vector.
  ASSERT_EQ(service->sent.size(), 1u);
  std::vector<std::string> names;
  for (const auto& h : service->sent[0].Headers->GetAllHeaders()) {
    names.push_back(h->GetHeaderName());
  }
  // Newest first: the id was added before the destination.
  EXPECT_THAT(names, ElementsAre("qv-jex-message-destination", "qv-jex-message-id"));
  EXPECT_EQ(*service->sent[0].Headers->GetValue("qv-jex-message-destination"), "api-poller");
  // The ID is random, so only its length is checked: 32 hex digits and 4 hyphens make 36
  // characters.
  EXPECT_EQ(service->sent[0].Headers->GetValue("qv-jex-message-id")->size(), 36u);
  // The caller's context travels with the call.
  EXPECT_THAT(service->deadlines, ElementsAre(true));
}

TEST(HoltPathClientTest, CloseEndsTheConnectionOnce) {
  auto service = std::make_shared<recordingClient>();
  Client client(Over(service), pkg::log::Entry());
  ASSERT_TRUE(client.Close());
  auto again = client.Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "no connection to close");
  // The payload is still built after Close; the failure comes from HOLTCClient::SendMessage
  // finding no service, hence the send prefix in the expected text.
  auto sent = client.Send(sync::Context(), "api-poller", Batch());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().Text(),
            "could not send message to HOLT Client: grpc: the client connection is closing");
  // The test's own pointer keeps the recording client alive after Close has dropped the other one.
  EXPECT_TRUE(service->sent.empty());
}

}  // namespace
}  // namespace zelk::plugins::holt::client::holt
