#include "plugins/zelk-plugin-logs/utils/regex.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zelk::plugins::logs::utils {
namespace {

struct Patterns {
  std::vector<std::shared_ptr<RegexWrapper>> list;
};

const pkg::json::Record<Patterns>& PatternsRecord() {
  static const auto* r = new pkg::json::Record<Patterns>(
      pkg::json::Record<Patterns>("Patterns")
          .Field("patterns", &Patterns::list, pkg::json::ListOf(RegexWrapperCodec())));
  return *r;
}

TEST(RegexWrapper, WritesBackTheTextItRead) {
  for (std::string text : {"^\\s", "(?i)error: (\\d+)", "a.*?b$", "\\p{Greek}+", ""}) {
    Patterns p;
    nlohmann::json in = {{"patterns", {text}}};
    ASSERT_TRUE(pkg::json::Decode(in.dump(), p, PatternsRecord())) << text;
    ASSERT_EQ(p.list.size(), 1u);
    EXPECT_EQ(p.list[0]->String(), text);
    EXPECT_EQ(p.list[0]->MarshalJSON().dump(), nlohmann::json(text).dump());
    // What was written reads back as the same expression.
    auto again = RegexWrapper::Compile(p.list[0]->MarshalJSON().get<std::string>());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->String(), text);
  }
}

TEST(RegexWrapper, AnExpressionThatDoesNotCompileFailsTheReadWithRe2sError) {
  const std::string re2_error = re2::RE2("(", re2::RE2::Quiet).error();
  ASSERT_FALSE(re2_error.empty());
  Patterns p;
  auto r = pkg::json::Decode(R"({"patterns": ["ok", "("]})", p, PatternsRecord());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), re2_error);

  auto direct = RegexWrapper::Compile("(");
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().Text(), re2_error);

  auto wrong_type = pkg::json::Decode(R"({"patterns": [3]})", p, PatternsRecord());
  EXPECT_FALSE(wrong_type);
}

TEST(RegexWrapper, MatchesAsTheCompiledExpression) {
  auto w = RegexWrapper::Compile("(?i)err(or)?");
  ASSERT_TRUE(w);
  const RegexWrapper& re = **w;
  EXPECT_TRUE(re.MatchString("an ERROR here"));  // unanchored, case folded by the flag
  EXPECT_FALSE(re.MatchString("fine"));
  EXPECT_EQ(re.FindString("x Err y error").value_or("none"), "Err");
  EXPECT_FALSE(re.FindString("nothing").has_value());
  EXPECT_EQ(re.ReplaceAllString("err, Error", "E"), "E, E");
  EXPECT_EQ(re.NumSubexp(), 1);

  // "." stops at a line feed and "^" anchors at the start of the whole text unless asked.
  auto dot = RegexWrapper::Compile("a.b");
  auto line_start = RegexWrapper::Compile("^b");
  auto multi = RegexWrapper::Compile("(?m)^b");
  ASSERT_TRUE(dot && line_start && multi);
  EXPECT_FALSE((*dot)->MatchString("a\nb"));
  EXPECT_FALSE((*line_start)->MatchString("a\nb"));
  EXPECT_TRUE((*multi)->MatchString("a\nb"));
}

}  // namespace
}  // namespace zelk::plugins::logs::utils
