#include "pkg/httpget/httpget.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/fakehttp/fakehttp.h"

namespace zelk::pkg::httpget {
namespace {

using ::zelk::testing::fakehttp::Request;
using ::zelk::testing::fakehttp::Response;
using ::zelk::testing::fakehttp::Server;

// Every status comes back with its body; redirects are followed; the body is capped.
TEST(HttpGetTest, AnswersAndFailures) {
  auto server = Server::Start([](const Request& r) -> ::zelk::testing::fakehttp::Response {
    if (r.path == "/ok") return {.status = 200, .body = "hello"};
    if (r.path == "/missing") return {.status = 404, .body = "nope"};
    if (r.path == "/moved") return {.status = 302, .headers = {{"Location", "/ok"}}};
    if (r.path == "/to-file")
      return {.status = 302, .headers = {{"Location", "file:///etc/passwd"}}};
    if (r.path == "/big") return {.status = 200, .body = std::string(4096, 'x')};
    if (r.path == "/exact") return {.status = 200, .body = std::string(1024, 'x')};
    return {.silent = true};
  });
  ASSERT_TRUE(server) << server.error().Text();
  const std::string base = (*server)->URL();

  struct Case {
    std::string url;
    long status;  // 0: a failure is wanted
    std::string body;
    FailureKind kind = FailureKind::kTransfer;
  };
  const std::vector<Case> cases = {
      {base + "/ok", 200, "hello"},
      {base + "/missing", 404, "nope"},
      {base + "/moved", 200, "hello"},
      {base + "/exact", 200, std::string(1024, 'x')},
      {base + "/big", 0, "", FailureKind::kTooLarge},
      {base + "/to-file", 0, "", FailureKind::kTransfer},
      {base + "/silent", 0, "", FailureKind::kTransfer},
      {"file:///etc/passwd", 0, "", FailureKind::kTransfer},
  };
  for (const Case& c : cases) {
    auto got = Get(c.url, std::chrono::milliseconds(500), 1024);
    if (c.status == 0) {
      ASSERT_FALSE(got) << c.url << " gave " << got->status;
      EXPECT_EQ(got.error().kind, c.kind) << c.url;
      if (c.kind == FailureKind::kTransfer) {
        EXPECT_FALSE(got.error().message.empty()) << c.url;
      }
      continue;
    }
    ASSERT_TRUE(got) << c.url << ": " << got.error().message;
    EXPECT_EQ(got->status, c.status) << c.url;
    EXPECT_EQ(got->body, c.body) << c.url;
  }
}

}  // namespace
}  // namespace zelk::pkg::httpget
