#include "mgmt/rest/api/http.h"

#include <gtest/gtest.h>

#include "mgmt/rest/api/api.h"
#include "testing/resthttp/resthttp.h"

namespace zelk::mgmt::rest::api {
namespace {

using testing::resthttp::FakeRequest;

TEST(HeaderTest, NamesIgnoreCaseAndSetReplacesEveryValue) {
  Header h;
  h.Add("Vary", "Origin");
  h.Add("vary", "Accept");
  h.Add("Content-Type", "text/plain");
  EXPECT_EQ(h.Get("VARY"), "Origin");
  EXPECT_EQ(h.Values("Vary"), (std::vector<std::string_view>{"Origin", "Accept"}));
  h.Set("VARY", "x");
  EXPECT_EQ(h.Values("vary"), (std::vector<std::string_view>{"x"}));
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(QueryTest, ParsesRepeatedKeysPlusAndSkipsBadPairs) {
  std::optional<Error> err;
  Values v = ParseQuery("action=start&action=stop&ns=%2Fzelk%2Fmock&q=a+b&&bad=%zz&flag", &err);
  EXPECT_EQ(v.All("action"), (std::vector<std::string_view>{"start", "stop"}));
  EXPECT_EQ(v.Get("ns"), "/zelk/mock");
  EXPECT_EQ(v.Get("q"), "a b");
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_EQ(v.Get("flag"), "");
  EXPECT_FALSE(v.Has("bad"));
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Text(), "invalid URL escape \"%zz\"");
}

TEST(BasicAuthTest, ReadsOnlyWellFormedBasicCredentials) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const Case cases[] = {
      {"Basic YW55b25lOnNlY3JldA==", std::make_pair("anyone", "secret")},
      {"basic YW55b25lOnNlY3JldA==", std::make_pair("anyone", "secret")},
      {"Basic OmVtcHR5", std::make_pair("", "empty")},        // ":empty"
      {"Basic dXNlcjo=", std::make_pair("user", "")},         // "user:"
      {"Basic dXNlcjpwOnE=", std::make_pair("user", "p:q")},  // "user:p:q"
      {"Basic bm9jb2xvbg==", std::nullopt},                   // "nocolon"
      {"Basic !!!", std::nullopt},
      {"Basic YW55b25lOnNlY3JldA", std::nullopt},  // padding missing
      {"Bearer abc", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    FakeRequest r("GET", "/");
    if (!c.header.empty()) r.MutableHeaders().Set("Authorization", c.header);
    EXPECT_EQ(r.BasicAuth(), c.want) << c.header;
  }
}

TEST(RequestTest, ReadAllBodyGathersPiecesAndStopsAtTheLimit) {
  FakeRequest r("POST", "/v3/tasks?x=1", std::string(100000, 'a'));
  r.SetChunk(7000);
  auto body = r.ReadAllBody();
  ASSERT_TRUE(body) << body.error().Text();
  EXPECT_EQ(body->size(), 100000u);
  EXPECT_EQ(r.Path(), "/v3/tasks");
  EXPECT_EQ(r.RawQuery(), "x=1");

  FakeRequest big("POST", "/", std::string(10, 'a'));
  big.SetBodyLimit(5);
  auto refused = big.ReadAllBody();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(BodyTooLarge()));
  EXPECT_EQ(refused.error().Text(), "http: request body too large");
}

TEST(ParamsTest, MissingParameterIsEmpty) {
  Params ps({{"type", "collector"}, {"name", ""}});
  EXPECT_EQ(ps.ByName("type"), "collector");
  EXPECT_EQ(ps.ByName("name"), "");
  EXPECT_EQ(ps.ByName("version"), "");
}

}  // namespace
}  // namespace zelk::mgmt::rest::api
