#include "mgmt/holtc/config/config.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace zelk::mgmt::holtc::config {
namespace {

using namespace std::chrono_literals;

TEST(HoltcConfigTest, DefaultsAndTheirFileForm) {
  const Config c = GetDefaultConfig();
  EXPECT_FALSE(c.Enable);
  EXPECT_EQ(c.PluginID, "tolzelk");
  EXPECT_EQ(c.Host, "127.0.0.1");
  EXPECT_EQ(c.Port, 0);
  EXPECT_EQ(c.GetMessagesRetryInterval, 10s);
  EXPECT_EQ(c.ApplyRecordRetryInterval, 10s);
  EXPECT_EQ(c.MaxMsgSize, 1048576);
  EXPECT_EQ(c.MaxSyncInterval, 60s);
  // Enable never reaches the file.
  EXPECT_EQ(*c.MarshalJSON(),
            R"({"plugin_id":"tolzelk","host":"127.0.0.1","port":0,)"
            R"("get_messages_retry_interval":"10s","apply_record_retry_interval":"10s",)"
            R"("max_msg_size":1048576,"max_sync_interval":"1m0s"})");
}

TEST(HoltcConfigTest, DecodesKeysOverTheValuesHeld) {
  struct Case {
    std::string label;
    std::string json;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"null keeps the defaults", "null",
       [](const Config& c) {
         EXPECT_EQ(c.Host, "127.0.0.1");
         EXPECT_EQ(c.MaxSyncInterval, 60s);
       }},
      {"an empty object keeps them too", "{}", [](const Config& c) { EXPECT_EQ(c.Port, 0); }},
      {"every key",
       R"({"plugin_id": "p", "host": "::1", "port": 5001, "get_messages_retry_interval": "10s",
           "apply_record_retry_interval": "1m30s", "max_msg_size": 7,
           "max_sync_interval": "500ms"})",
       [](const Config& c) {
         EXPECT_EQ(c.PluginID, "p");
         EXPECT_EQ(c.Host, "::1");
         EXPECT_EQ(c.Port, 5001);
         EXPECT_EQ(c.GetMessagesRetryInterval, 10s);
         EXPECT_EQ(c.ApplyRecordRetryInterval, 90s);
         EXPECT_EQ(c.MaxMsgSize, 7);
         EXPECT_EQ(c.MaxSyncInterval, 500ms);
         EXPECT_FALSE(c.Enable);  // only the applied flags switch it on
       }},
      {"a port alone leaves the rest", R"({"port": 4000})",
       [](const Config& c) {
         EXPECT_EQ(c.Port, 4000);
         EXPECT_EQ(c.ApplyRecordRetryInterval, 10s);
       }},
  };
  for (const auto& c : cases) {
    Config cfg = GetDefaultConfig();
    auto r = cfg.UnmarshalJSON(c.json);
    ASSERT_TRUE(r) << c.label << ": " << r.error().Text();
    SCOPED_TRACE(c.label);
    c.check(cfg);
  }

  const std::vector<std::pair<std::string, std::string>> errors = {
      {"[1]", "cannot unmarshal array into a value of type object (while parsing 'holtc')"},
      {R"({"max_sync_interval": true})",
       "invalid duration (while parsing 'holtc::max_sync_interval')"},
      {R"({"get_messages_retry_interval": "10"})",
       "time: missing unit in duration \"10\" (while parsing "
       "'holtc::get_messages_retry_interval')"},
      {R"({"port": "4000"})",
       "cannot unmarshal string into a value of type int64 (while parsing 'holtc::port')"},
      {R"({"max_msg_size": 1.5})",
       "cannot unmarshal number 1.5 into a value of type int64 (while parsing "
       "'holtc::max_msg_size')"},
      {R"({"host": 1})",
       "cannot unmarshal number into a value of type string (while parsing 'holtc::host')"},
  };
  for (const auto& [json, want] : errors) {
    Config cfg = GetDefaultConfig();
    auto r = cfg.UnmarshalJSON(json);
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().Text(), want);
  }
}

TEST(HoltcConfigTest, SchemaListsEveryKeyWithItsTypeAndNoOther) {
  const auto schema = nlohmann::json::parse(HoltcSchema());
  EXPECT_EQ(schema["type"], nlohmann::json::parse(R"(["object", "null"])"));
  EXPECT_EQ(schema["additionalProperties"], false);
  const auto doc = nlohmann::json::parse(*GetDefaultConfig().MarshalJSON());
  ASSERT_EQ(schema["properties"].size(), doc.size());
  for (const auto& [key, value] : doc.items()) {
    // The durations are texts in the file: a number of seconds is refused.
    EXPECT_EQ(schema["properties"][key]["type"], value.is_string() ? "string" : "integer") << key;
  }
}

}  // namespace
}  // namespace zelk::mgmt::holtc::config
