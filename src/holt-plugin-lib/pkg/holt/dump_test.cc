#include "holt-plugin-lib/pkg/holt/dump.h"

#include <string>

#include <gtest/gtest.h>

namespace zelk::holt_plugin_lib::pkg::holt {
namespace {

SyncConfigurationResult Sample() {
  return SyncConfigurationResult{
      .Revision = 7,
      .RevisionHashSHA256 = "h",
      .IsFull = true,
      .Records = {{.Key = "k", .Type = "task", .Payload = "abc", .Revision = 7}},
  };
}

TEST(DumpTest, JSONLayoutIsOneLineWithCapitalKeysAndBase64Payload) {
  auto text = EncodeDump("json", Sample());
  ASSERT_TRUE(text.has_value()) << text.error().Text();
  EXPECT_EQ(*text,
            R"({"SyncResult":{"Revision":7,"RevisionHashSHA256":"h","IsFull":true,"Records":[)"
            R"({"Key":"k","Type":"task","Payload":"YWJj","Revision":7}]}})"
            "\n");
  auto empty = EncodeDump("json", SyncConfigurationResult{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty,
            R"({"SyncResult":{"Revision":0,"RevisionHashSHA256":"","IsFull":false,"Records":null}})"
            "\n");
}

TEST(DumpTest, YAMLLayoutHasLowerCaseKeysAndPayloadBytes) {
  auto text = EncodeDump("yaml", Sample());
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "syncresult:\n  revision: 7\n  revisionhashsha256: \"h\"\n  isfull: true\n"
            "  records:\n  - key: \"k\"\n    type: \"task\"\n    payload:\n    - 97\n    - 98\n"
            "    - 99\n    revision: 7\n");
}

TEST(DumpTest, EveryFormatReadsBackWhatItWrote) {
  SyncConfigurationResult odd{
      .Revision = -9223372036854775807 - 1,
      .RevisionHashSHA256 = "quote\" back\\slash\nline \x01 yes",
      .IsFull = false,
      .Records = {{.Key = "true",
                   .Type = "123",
                   .Payload = std::string("\0\xff\n", 3),
                   .Revision = 9223372036854775807},
                  {.Key = "", .Type = "~", .Payload = "", .Revision = -1}},
  };
  for (const char* format : {"yaml", "json", "gob"}) {
    for (const auto& result : {Sample(), odd, SyncConfigurationResult{}}) {
      auto text = EncodeDump(format, result);
      ASSERT_TRUE(text.has_value()) << format;
      auto back = DecodeDump(format, *text);
      ASSERT_TRUE(back.has_value()) << format << ": " << back.error().Text();
      EXPECT_EQ(::zelk::holt_plugin_lib::holt::MarshalJSON(*back),
                ::zelk::holt_plugin_lib::holt::MarshalJSON(result))
          << format << " of " << *text;
    }
  }
}

TEST(DumpTest, DamagedDumpsAreRefused) {
  auto gob = EncodeDump("gob", Sample());
  ASSERT_TRUE(gob.has_value());
  struct Case {
    const char* format;
    std::string data;
    const char* error;
  };
  const Case cases[] = {
      {"json", "{not json", ""},
      {"json", R"({"SyncResult":{"Revision":"7"}})",
       "json: cannot unmarshal string into field Revision of type int64"},
      {"json", R"({"SyncResult":{"Records":[{"Payload":"YWJ"}]}})",
       "illegal base64 data at input byte 0"},
      {"json", R"({"SyncResult":{"Records":[{"Payload":"Y=Jj"}]}})",
       "illegal base64 data at input byte 1"},
      {"yaml", "syncresult: [1, 2", ""},
      {"yaml", "syncresult:\n  records:\n  - payload: [256]\n",
       "yaml: cannot unmarshal 256 into a payload byte"},
      {"gob", "", "configuration dump: not a binary configuration dump"},
      {"gob", "ZHCD\x02", "configuration dump: unsupported layout version"},
      {"gob", gob->substr(0, gob->size() - 3), "configuration dump: unexpected end of data"},
      {"gob", *gob + "x", "configuration dump: data after the end of the dump"},
      {"gob", std::string("ZHCD\x01\x09\x00", 7), "configuration dump: unknown field 9"},
      {"gob", std::string("ZHCD\x01\x03\x01\x03\x01\x00", 10),
       "configuration dump: field 3 repeated"},
      {"gob", std::string("ZHCD\x01\x04\xff\xff\xff\xff\x0f\x00", 11),
       "configuration dump: unexpected end of data"},
      {"xml", "", "unsupported configuration dump format: xml"},
  };
  for (const auto& c : cases) {
    auto r = DecodeDump(c.format, c.data);
    ASSERT_FALSE(r.has_value()) << c.format << ": " << c.data;
    if (*c.error != 0) {
      EXPECT_EQ(r.error().Text(), c.error) << c.format << ": " << c.data;
    }
  }
  auto bad = EncodeDump("xml", Sample());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "unsupported configuration dump format: xml");
  EXPECT_EQ(DumpFileName("yaml"), "configuration.dump.yaml");
}

}  // namespace
}  // namespace zelk::holt_plugin_lib::pkg::holt
