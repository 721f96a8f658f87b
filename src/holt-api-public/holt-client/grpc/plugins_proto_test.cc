#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>

#include "holt-api-public/holt-client/grpc/plugins.grpc.pb.h"
#include "holt-api-public/holt-client/grpc/plugins.pb.h"

namespace {

namespace plugins = quorvel::holtclient::plugins;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

constexpr char kFile[] = "holt-api-public/holt-client/grpc/plugins.proto";

TEST(HoltPluginsProtoTest, FileRegistersTwentyOneMessageTypes) {
  plugins::Message force_link;
  (void)force_link;
  const auto* file = DescriptorPool::generated_pool()->FindFileByName(kFile);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "quorvel.holtclient.plugins");
  EXPECT_EQ(file->dependency_count(), 0);
  int types = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    types += 1 + file->message_type(i)->nested_type_count();
  }
  EXPECT_EQ(file->message_type_count(), 20);
  EXPECT_EQ(types, 21);  // with the entry message of the headers map
  const auto* entry = plugins::Message::descriptor()->FindFieldByName("headers")->message_type();
  EXPECT_TRUE(entry->options().map_entry());
  EXPECT_EQ(entry->FindFieldByName("key")->number(), 1);
  EXPECT_EQ(entry->FindFieldByName("value")->number(), 2);
  EXPECT_EQ(entry->FindFieldByName("value")->message_type(), plugins::Header::descriptor());
}

TEST(HoltPluginsProtoTest, ServiceMethodsPathsAndKinds) {
  const auto* service = DescriptorPool::generated_pool()->FindServiceByName(
      "quorvel.holtclient.plugins.PluginsService");
  ASSERT_NE(service, nullptr);
  struct Method {
    const char* name;
    const char* input;
    const char* output;
    bool stream;
    bool deprecated;
  };
  const Method methods[] = {
      {"SendMessage", "SendMessageRequest", "SendMessageResponse", false, false},
      {"GetMessages", "GetMessagesRequest", "GetMessagesResponse", true, false},
      {"SyncConfiguration", "SyncConfigurationRequest", "SyncConfigurationResponse", true, false},
      {"GetAccessToken", "GetAccessTokenRequest", "GetAccessTokenResponse", false, true},
      {"GetIDToken", "GetIDTokenRequest", "GetIDTokenResponse", false, true},
      {"GetHoltClientID", "GetHoltClientIDRequest", "GetHoltClientIDResponse", false, true},
      {"GetKetParams", "GetKetParamsRequest", "GetKetParamsResponse", false, false},
      {"GetSettings", "GetSettingsRequest", "GetSettingsResponse", true, false},
  };
  ASSERT_EQ(service->method_count(), 8);
  for (int i = 0; i < 8; ++i) {
    const auto* m = service->method(i);
    SCOPED_TRACE(methods[i].name);
    EXPECT_EQ(m->name(), methods[i].name);
    EXPECT_EQ(m->input_type()->name(), methods[i].input);
    EXPECT_EQ(m->output_type()->name(), methods[i].output);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_EQ(m->server_streaming(), methods[i].stream);
    EXPECT_EQ(m->options().deprecated(), methods[i].deprecated);
  }
  EXPECT_EQ(std::string(plugins::PluginsService::service_full_name()),
            "quorvel.holtclient.plugins.PluginsService");
}

TEST(HoltPluginsProtoTest, FieldNumbersAndTypes) {
  struct Case {
    const google::protobuf::Descriptor* message;
    const char* field;
    int number;
    FieldDescriptor::Type type;
    bool repeated;
    bool deprecated;
  };
  using F = FieldDescriptor;
  const Case cases[] = {
      {plugins::Message::descriptor(), "payload", 2, F::TYPE_BYTES, false, false},
      {plugins::Header::descriptor(), "values", 1, F::TYPE_STRING, true, false},
      {plugins::SendMessageRequest::descriptor(), "message", 1, F::TYPE_MESSAGE, false, false},
      {plugins::GetMessagesResponse::descriptor(), "message", 1, F::TYPE_MESSAGE, false, false},
      {plugins::SyncConfigurationRequest::descriptor(), "revision", 1, F::TYPE_INT64, false, false},
      {plugins::SyncConfigurationResponse::descriptor(), "key", 1, F::TYPE_STRING, false, false},
      {plugins::SyncConfigurationResponse::descriptor(), "type", 2, F::TYPE_STRING, false, false},
      {plugins::SyncConfigurationResponse::descriptor(), "payload", 3, F::TYPE_BYTES, false, false},
      {plugins::SyncConfigurationResponse::descriptor(), "revision", 4, F::TYPE_INT64, false,
       false},
      {plugins::GetAccessTokenResponse::descriptor(), "access_token", 1, F::TYPE_STRING, false,
       true},
      {plugins::GetIDTokenResponse::descriptor(), "id_token", 1, F::TYPE_STRING, false, true},
      {plugins::GetHoltClientIDResponse::descriptor(), "holt_client_id", 1, F::TYPE_STRING, false,
       true},
      {plugins::GetKetParamsResponse::descriptor(), "ket_base_url", 1, F::TYPE_STRING, false,
       false},
      {plugins::GetKetParamsResponse::descriptor(), "ket_holt_url", 2, F::TYPE_STRING, false,
       false},
      {plugins::GetKetParamsResponse::descriptor(), "ket_otel_url", 3, F::TYPE_STRING, false,
       false},
      {plugins::GetKetParamsResponse::descriptor(), "access_token", 4, F::TYPE_STRING, false,
       false},
      {plugins::GetKetParamsResponse::descriptor(), "id_token", 5, F::TYPE_STRING, false, false},
      {plugins::GetKetParamsResponse::descriptor(), "holt_client_id", 6, F::TYPE_STRING, false,
       false},
      {plugins::GetKetParamsResponse::descriptor(), "entity_id", 7, F::TYPE_STRING, false, false},
      {plugins::GetSettingsResponse::descriptor(), "settings", 1, F::TYPE_MESSAGE, true, false},
      {plugins::GetSettingsResponse::descriptor(), "array_settings", 2, F::TYPE_MESSAGE, true,
       false},
      {plugins::Settings::descriptor(), "key", 1, F::TYPE_STRING, false, false},
      {plugins::Settings::descriptor(), "value", 2, F::TYPE_STRING, false, false},
      {plugins::ArraySetting::descriptor(), "key", 1, F::TYPE_STRING, false, false},
      {plugins::ArraySetting::descriptor(), "value", 2, F::TYPE_STRING, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message->name() + "." + c.field);
    const auto* field = c.message->FindFieldByName(c.field);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->number(), c.number);
    EXPECT_EQ(field->type(), c.type);
    EXPECT_EQ(field->is_repeated(), c.repeated);
    EXPECT_EQ(field->options().deprecated(), c.deprecated);
  }
  EXPECT_EQ(plugins::Message::descriptor()->FindFieldByName("headers")->number(), 1);
}

TEST(HoltPluginsProtoTest, EmptyRequestsAndRevisionZeroEncodeToNothing) {
  EXPECT_EQ(plugins::GetMessagesRequest().SerializeAsString().size(), 0u);
  EXPECT_EQ(plugins::GetSettingsRequest().SerializeAsString().size(), 0u);
  EXPECT_EQ(plugins::GetAccessTokenRequest().SerializeAsString().size(), 0u);
  EXPECT_EQ(plugins::GetIDTokenRequest().SerializeAsString().size(), 0u);
  EXPECT_EQ(plugins::GetHoltClientIDRequest().SerializeAsString().size(), 0u);
  EXPECT_EQ(plugins::GetKetParamsRequest().SerializeAsString().size(), 0u);
  EXPECT_EQ(plugins::SendMessageResponse().SerializeAsString().size(), 0u);
  plugins::SyncConfigurationRequest sync;
  sync.set_revision(0);
  EXPECT_EQ(sync.SerializeAsString().size(), 0u);
  sync.set_revision(7);
  EXPECT_EQ(sync.SerializeAsString(), std::string("\x08\x07", 2));
}

TEST(HoltPluginsProtoTest, HeaderWithoutValuesRoundTripsAndRepeatedKeyKeepsTheLast) {
  plugins::Message message;
  (*message.mutable_headers())["x-name"];  // an entry whose Header has no values
  message.set_payload(std::string("\0a", 2));
  plugins::Message back;
  ASSERT_TRUE(back.ParseFromString(message.SerializeAsString()));
  ASSERT_EQ(back.headers().count("x-name"), 1u);
  EXPECT_EQ(back.headers().at("x-name").values_size(), 0);
  EXPECT_EQ(back.payload(), std::string("\0a", 2));

  // Two entries of one key on the wire: the later one wins.
  plugins::Message first;
  (*first.mutable_headers())["k"].add_values("one");
  plugins::Message second;
  (*second.mutable_headers())["k"].add_values("two");
  plugins::Message merged;
  ASSERT_TRUE(merged.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
  ASSERT_EQ(merged.headers().at("k").values_size(), 1);
  EXPECT_EQ(merged.headers().at("k").values(0), "two");
}

// A service that ends every stream at once, to show how the generated stream reports its end.
class EmptyStreams final : public plugins::PluginsService::Service {
  grpc::Status GetSettings(grpc::ServerContext*, const plugins::GetSettingsRequest*,
                           grpc::ServerWriter<plugins::GetSettingsResponse>*) override {
    return grpc::Status::OK;
  }
};

TEST(HoltPluginsProtoTest, StreamEndedWithoutResponsesReportsEndOnFirstRead) {
  EmptyStreams service;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  auto stub = plugins::PluginsService::NewStub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto reader = stub->GetSettings(&context, plugins::GetSettingsRequest());
  plugins::GetSettingsResponse response;
  EXPECT_FALSE(reader->Read(&response));
  EXPECT_TRUE(reader->Finish().ok());

  // A method the service does not implement is the service's error, not the end of a stream.
  grpc::ClientContext unary_context;
  unary_context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  plugins::GetKetParamsResponse params;
  auto status = stub->GetKetParams(&unary_context, plugins::GetKetParamsRequest(), &params);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  server->Shutdown();
}

}  // namespace
