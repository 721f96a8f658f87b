#include "plugins/zelk-plugin-collector-bridge/inputs/nginx/nginx.h"

#include <gtest/gtest.h>

#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "testing/bridgepeers/peers.h"
#include "testing/bridgepeers/recorder.h"

namespace zelk::plugins::bridge::inputs::nginx {
namespace {

using testing::bridgepeers::Recorder;

TEST(StubStatusTest, RecordedPages) {
  const std::string page =
      "Active connections: 291 \nserver accepts handled requests\n 16630948 16630947 31070465 \n"
      "Reading: 6 Writing: 179 Waiting: 106 \n";
  auto s = ParseStubStatus(page);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(s->active, 291);
  EXPECT_EQ(s->accepts, 16630948);
  EXPECT_EQ(s->handled, 16630947);
  EXPECT_EQ(s->requests, 31070465);
  EXPECT_EQ(s->reading, 6);
  EXPECT_EQ(s->writing, 179);
  EXPECT_EQ(s->waiting, 106);

  for (const std::string bad :
       {"", "<html>404 Not Found</html>",
        "Active connections: 1\nReading: 0 Writing: 1 Waiting: 0\n",
        "Active connections: x\nserver accepts handled requests\n 1 1 1\nReading: 0 Writing: 1 "
        "Waiting: 0\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseStubStatus(bad));
  }
}

// A real nginx: its status page gives one measurement tagged with the URL's host and port; a page
// that is not there and a server that is not there are errors of the gather that do not stop the
// other URLs, and no error text shows a URL's password.
TEST(NginxTest, AgainstARealServer) {
  if (auto why = testing::bridgepeers::Nginx::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto server = testing::bridgepeers::Nginx::Start();
  ASSERT_TRUE(server) << server.error().Text();
  const int port = (*server)->port();

  Nginx input;
  auto r = toml::Unmarshal(
      fmt::format("urls = [\"http://127.0.0.1:{0}/missing\", \"http://u:hunter2@127.0.0.1:1/\", "
                  "\"{1}\"]\nresponse_timeout = \"3s\"",
                  port, (*server)->StatusURL()),
      input.Settings());
  ASSERT_TRUE(r) << r.error().Text();
  Recorder acc;
  ASSERT_TRUE(input.Gather(acc));
  auto m = acc.Find("nginx");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tags, (Tags{{"server", "127.0.0.1"}, {"port", std::to_string(port)}}));
  for (const char* f :
       {"active", "accepts", "handled", "requests", "reading", "writing", "waiting"}) {
    ASSERT_TRUE(m->fields.contains(f)) << f;
    EXPECT_EQ(m->fields.at(f).type_name(), "int64") << f;
  }
  EXPECT_GE(m->fields.at("active").AsInt(), 1);
  EXPECT_EQ(acc.Metrics().size(), 1u);
  const auto errors = acc.Errors();
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("returned HTTP status 404"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("http://127.0.0.1:1/"), std::string::npos) << errors[1];
  for (const auto& e : errors) EXPECT_EQ(e.find("hunter2"), std::string::npos) << e;
}

}  // namespace
}  // namespace zelk::plugins::bridge::inputs::nginx
