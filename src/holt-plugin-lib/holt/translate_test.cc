#include "holt-plugin-lib/holt/translate.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace zelk::holt_plugin_lib::holt {
namespace {

namespace plugins = ::quorvel::holtclient::plugins;
using Values = std::vector<std::string>;

TEST(Translate, MessageToJexAndBack) {
  plugins::Message msg;
  (*msg.mutable_headers())["X-Name"];  // an entry without values
  auto& ct = (*msg.mutable_headers())["qv-jex-content-type"];
  ct.add_values("two");
  ct.add_values("one");
  msg.set_payload(std::string("\0pay", 4));

  jex::JexMessage m = TranslateMsgToJex(msg);
  EXPECT_EQ(m.Message, std::string("\0pay", 4));
  auto x = m.Headers->Get("x-name");
  ASSERT_TRUE(x);
  EXPECT_EQ((*x)->GetHeaderName(), "x-name");
  EXPECT_EQ((*x)->GetHeaderValues(), Values{""});
  EXPECT_EQ(m.Headers->GetValue("x-name").value_or("?"), "");
  EXPECT_EQ(m.Headers->GetValue("Qv-Jex-Content-Type").error().Text(),
            "header has multiple values");

  plugins::Message back = TranslateJexToMsg(m.Headers, m.Message);
  std::map<std::string, Values> table;
  for (const auto& [k, v] : back.headers()) table[k] = Values(v.values().begin(), v.values().end());
  EXPECT_EQ(table, (std::map<std::string, Values>{{"x-name", {""}},
                                                  {"qv-jex-content-type", {"two", "one"}}}));
  EXPECT_EQ(back.payload(), std::string("\0pay", 4));
}

TEST(Translate, EmptyHeadersAndPayload) {
  plugins::Message msg = TranslateJexToMsg(jex::NewEmptyHeaders(), "");
  EXPECT_TRUE(msg.headers().empty());
  EXPECT_EQ(msg.payload(), "");
  msg = TranslateJexToMsg(jex::NewEmptyHeaders(), "body");
  EXPECT_EQ(msg.payload(), "body");
  jex::JexMessage m = TranslateMsgToJex(plugins::Message());
  EXPECT_TRUE(m.Headers->GetAllHeaders().empty());
  EXPECT_EQ(m.Message, "");
}

}  // namespace
}  // namespace zelk::holt_plugin_lib::holt
