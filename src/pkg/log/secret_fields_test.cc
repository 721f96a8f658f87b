#include "pkg/log/secret_fields.h"

#include <gtest/gtest.h>

namespace zelk::pkg::log {
namespace {

namespace v = value;

TEST(MaskSecretFields, NothingToMaskMakesNoCopy) {
  Fields f = {{"_module", "tolzelkd"}, {"block", "main"}, {"n", 3}, {"list", v::List{"a"}}};
  EXPECT_FALSE(MaskSecretFields(f).has_value());
  EXPECT_FALSE(MaskSecretFields(Fields{}).has_value());
}

TEST(MaskSecretFields, KeysThatNameSecrets) {
  Fields f = {
      {"password", "short"},
      {"API_Token", 1234},
      {"client-secret", Error("boom")},
      {"creds", v::Map{{"user", "u"}}},
      {"empty_password", ""},
      {"passphrase", nullptr},
      {"user", "bob"},
      {"api_key", "k3y"},
      {"ApiKey", "k3y"},
      {"private_key", "-----BEGIN"},
  };
  auto m = MaskSecretFields(f);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(v::Sprint(m->at("password")), "<redacted>");
  EXPECT_EQ(v::Sprint(m->at("API_Token")), "<redacted>");
  EXPECT_EQ(v::Sprint(m->at("client-secret")), "<redacted>");
  EXPECT_EQ(v::Sprint(m->at("creds")), "<redacted>");
  for (const char* k : {"api_key", "ApiKey", "private_key"}) {
    EXPECT_EQ(v::Sprint(m->at(k)), "<redacted>") << k;
  }
  // Nothing is hidden by an empty or absent value; it stays as it was.
  EXPECT_EQ(v::Sprint(m->at("empty_password")), "");
  EXPECT_TRUE(m->at("passphrase").IsNil());
  EXPECT_EQ(v::Sprint(m->at("user")), "bob");
}

TEST(MaskSecretFields, InsideValues) {
  v::Record rec{"config.Auth", {{"User", "u"}, {"Password", "p"}}, true};
  Fields f = {
      {"config", v::Map{{"host", "h"}, {"db_pass", "x"}, {1, "one"}}},
      {"auth", rec},
      {"list", v::List{"a", v::Map{{"token", "t"}}}},
      {"publisher", v::Map{{"file", "/tmp/out"}, {"api_key", "k3y"}}},
  };
  auto m = MaskSecretFields(f);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(v::Sprint(m->at("config")), "map[1:one db_pass:<redacted> host:h]");
  EXPECT_EQ(v::SprintPlus(m->at("auth")), "&{User:u Password:<redacted>}");
  EXPECT_EQ(v::Sprint(m->at("list")), "[a map[token:<redacted>]]");
  EXPECT_EQ(v::Sprint(m->at("publisher")), "map[api_key:<redacted> file:/tmp/out]");
}

TEST(MaskSecretFields, Record) {
  Record r;
  r.message = "m";
  r.fields = {{"token", "abc"}};
  auto m = MaskSecretFields(r);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->message, "m");
  EXPECT_EQ(v::Sprint(m->fields.at("token")), "<redacted>");
  r.fields = {{"host", "h"}};
  EXPECT_FALSE(MaskSecretFields(r).has_value());
}

}  // namespace
}  // namespace zelk::pkg::log
