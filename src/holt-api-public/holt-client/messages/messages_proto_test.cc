#include <gtest/gtest.h>

#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>

#include "holt-api-public/holt-client/messages/collect_logs.pb.h"
#include "holt-api-public/holt-client/messages/deactivate_client.pb.h"
#include "holt-api-public/holt-client/messages/enum_text.h"
#include "holt-api-public/holt-client/messages/health_check.pb.h"

namespace {

namespace messages = quorvel::holtclient::messages;
using google::protobuf::DescriptorPool;

TEST(HoltMessagesProtoTest, ThreeFilesRegisterWithTheirTypes) {
  messages::CollectLogsRequest logs;
  messages::DeactivateClient deactivate;
  messages::HealthCheckResponse health;
  struct Case {
    const char* file;
    int messages;
    int enums;
  };
  const Case cases[] = {
      {"holt-api-public/holt-client/messages/collect_logs.proto", 1, 1},
      {"holt-api-public/holt-client/messages/deactivate_client.proto", 1, 0},
      {"holt-api-public/holt-client/messages/health_check.proto", 2, 0},
  };
  for (const auto& c : cases) {
    const auto* file = DescriptorPool::generated_pool()->FindFileByName(c.file);
    ASSERT_NE(file, nullptr) << c.file;
    EXPECT_EQ(file->package(), "quorvel.holtclient.messages");
    EXPECT_EQ(file->message_type_count(), c.messages) << c.file;
    EXPECT_EQ(file->enum_type_count(), c.enums) << c.file;
  }
  const auto* response = messages::HealthCheckResponse::descriptor();
  ASSERT_EQ(response->enum_type_count(), 1);
  EXPECT_EQ(response->enum_type(0)->full_name(),
            "quorvel.holtclient.messages.HealthCheckResponse.StatusCode");
  EXPECT_TRUE(response->FindFieldByName("is_healthy")->options().deprecated());
}

TEST(HoltMessagesProtoTest, FieldNumbers) {
  struct Case {
    const google::protobuf::Descriptor* message;
    const char* field;
    int number;
  };
  const Case cases[] = {
      {messages::CollectLogsRequest::descriptor(), "identifier", 1},
      {messages::CollectLogsRequest::descriptor(), "logs_size", 2},
      {messages::CollectLogsRequest::descriptor(), "scope", 3},
      {messages::CollectLogsRequest::descriptor(), "scope_plugin_id", 4},
      {messages::CollectLogsRequest::descriptor(), "scope_plugin_instance_id", 5},
      {messages::HealthCheckResponse::descriptor(), "is_healthy", 1},
      {messages::HealthCheckResponse::descriptor(), "status_message", 2},
      {messages::HealthCheckResponse::descriptor(), "status_code", 3},
      {messages::HealthCheckResponse::descriptor(), "update_time_unix", 4},
  };
  for (const auto& c : cases) {
    const auto* field = c.message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr) << c.field;
    EXPECT_EQ(field->number(), c.number) << c.field;
  }
  EXPECT_EQ(messages::DeactivateClient::descriptor()->field_count(), 0);
  EXPECT_EQ(messages::HealthCheckRequest::descriptor()->field_count(), 0);
}

TEST(HoltMessagesProtoTest, EnumerationsPrintTheirNamesAndUnknownNumbersAsNumbers) {
  struct Case {
    int value;
    const char* text;
  };
  const Case status[] = {{0, "STATUS_CODE_UNSPECIFIED"},
                         {1, "STATUS_CODE_OK"},
                         {14, "STATUS_CODE_JWT_EXPIRED"},
                         {15, "15"},
                         {252, "252"},
                         {253, "STATUS_CODE_CRITICAL"},
                         {254, "STATUS_CODE_WARNING"},
                         {255, "STATUS_CODE_INVALID"},
                         {-1, "-1"}};
  for (const auto& c : status) EXPECT_EQ(messages::StatusCodeText(c.value), c.text) << c.value;
  EXPECT_EQ(messages::LogsCollectionScopeText(4), "LOGS_COLLECTION_SCOPE_PLUGIN_INSTANCE");
  EXPECT_EQ(messages::LogsCollectionScopeText(5), "5");

  // An unknown number survives a round trip on the wire and keeps its value.
  messages::HealthCheckResponse in;
  in.set_status_code(static_cast<messages::HealthCheckResponse::StatusCode>(15));
  messages::HealthCheckResponse out;
  ASSERT_TRUE(out.ParseFromString(in.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(out.status_code()), 15);
  EXPECT_EQ(messages::StatusCodeText(out.status_code()), "15");
}

TEST(HoltMessagesProtoTest, HealthCheckResponseBinaryFormAndTextForm) {
  messages::HealthCheckResponse response;
  EXPECT_EQ(response.SerializeAsString().size(), 0u);
  response.set_status_message("Not implemented");
  response.set_status_code(messages::HealthCheckResponse::STATUS_CODE_CRITICAL);
  response.set_update_time_unix(1700000000);
  messages::HealthCheckResponse back;
  ASSERT_TRUE(back.ParseFromString(response.SerializeAsString()));
  EXPECT_EQ(back.status_message(), "Not implemented");
  EXPECT_EQ(back.status_code(), messages::HealthCheckResponse::STATUS_CODE_CRITICAL);
  EXPECT_EQ(back.update_time_unix(), 1700000000);
  std::string text;
  ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(back, &text));
  EXPECT_NE(text.find("status_code: STATUS_CODE_CRITICAL"), std::string::npos) << text;
}

}  // namespace
