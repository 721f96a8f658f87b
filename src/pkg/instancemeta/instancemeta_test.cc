// The instance-metadata client against the fake service: tokens, services without them, retries
// and their end.
#include "pkg/instancemeta/instancemeta.h"

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "testing/instancemeta/fake_metadata.h"

namespace zelk::pkg::instancemeta {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using zelk::testing::instancemeta::FakeMetadata;

std::unique_ptr<FakeMetadata> Fake() {
  auto md = FakeMetadata::Start();
  if (!md) throw std::runtime_error(md.error().Text());
  return std::move(*md);
}

TEST(InstanceMetadata, ATokenOnceThenTheItems) {
  auto md = Fake();
  auto s = Session::New({.base_url = md->URL() + "/"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*(*s)->GetMetadata("instance-id"), "i-0123456789abcdef0");
  EXPECT_EQ(*(*s)->GetMetadata("placement/availability-zone"), "eu-west-1a");
  auto missing = (*s)->GetMetadata("public-keys");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "metadata item public-keys: status 404");
  EXPECT_THAT(missing.error().Text(), ::testing::Not(HasSubstr(FakeMetadata::kToken)));

  auto seen = md->Requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].path, "/latest/api/token");
  EXPECT_EQ(seen[0].headers["x-aws-ec2-metadata-token-ttl-seconds"], "21600");
  EXPECT_EQ(seen[1].path, "/latest/meta-data/instance-id");
  EXPECT_EQ(seen[1].headers["x-aws-ec2-metadata-token"], FakeMetadata::kToken);
}

TEST(InstanceMetadata, AServiceWithoutTokens) {
  auto md = Fake();
  md->DisableTokens(true);
  auto s = Session::New({.base_url = md->URL()});
  ASSERT_TRUE(s);
  EXPECT_EQ(*(*s)->GetMetadata("instance-type"), "t3.micro");
  auto seen = md->Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].headers.contains("x-aws-ec2-metadata-token"));
}

TEST(InstanceMetadata, ServerErrorsAreTriedAgainUpToTheRetries) {
  auto md = Fake();
  // The token's first two tries fail; the third gets it.
  md->FailNext(2, 500);
  auto s = Session::New({.base_url = md->URL(), .max_retries = 2, .backoff = 1ms});
  ASSERT_TRUE(s);
  EXPECT_EQ(*(*s)->GetMetadata("instance-id"), "i-0123456789abcdef0");
  EXPECT_EQ(md->Requests().size(), 4u);

  // Four failures are one more than three tries: the answer's status is the error.
  md->ClearRequests();
  md->FailNext(4, 503);
  auto t = Session::New({.base_url = md->URL(), .max_retries = 2, .backoff = 1ms});
  auto failed = (*t)->GetMetadata("instance-id");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "metadata token: status 503");
  EXPECT_EQ(md->Requests().size(), 3u);

  // A 4xx answer is final at once.
  md->ClearRequests();
  md->FailNext(1, 400);
  auto u = Session::New({.base_url = md->URL(), .max_retries = 5, .backoff = 1ms});
  EXPECT_EQ((*u)->GetMetadata("instance-id").error().Text(), "metadata token: status 400");
  EXPECT_EQ(md->Requests().size(), 1u);
}

TEST(InstanceMetadata, AServiceThatIsDownFailsAfterTheRetriesOrAtAStop) {
  auto md = Fake();
  md->Stop();
  auto s = Session::New({.base_url = md->URL(), .max_retries = 2, .backoff = 1ms});
  auto down = (*s)->GetMetadata("instance-id");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().Text(), HasSubstr("PUT " + md->URL() + "/latest/api/token: "));

  std::stop_source stop;
  auto slow = Session::New(
      {.base_url = md->URL(), .max_retries = 1000, .backoff = 10s, .stop = stop.get_token()});
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto stopped = (*slow)->GetMetadata("instance-id");
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().Text(), HasSubstr("stopped"));

  // The service back on the same port answers the next session.
  ASSERT_TRUE(md->Restart());
  EXPECT_TRUE((*Session::New({.base_url = md->URL()}))->GetMetadata("instance-id"));
}

TEST(InstanceMetadata, TheBaseAddressFromTheEnvironment) {
  const char* old = std::getenv(kURLVariable);
  const std::string saved = old ? old : "";
  ::unsetenv(kURLVariable);
  EXPECT_EQ(BaseURL(), "http://169.254.169.254");
  ::setenv(kURLVariable, "", 1);
  EXPECT_EQ(BaseURL(), "http://169.254.169.254");
  ::setenv(kURLVariable, "http://127.0.0.1:9/", 1);
  EXPECT_EQ(BaseURL(), "http://127.0.0.1:9");

  auto md = Fake();
  ::setenv(kURLVariable, md->URL().c_str(), 1);
  EXPECT_EQ(*(*Session::New({}))->GetMetadata("instance-type"), "t3.micro");
  if (old) {
    ::setenv(kURLVariable, saved.c_str(), 1);
  } else {
    ::unsetenv(kURLVariable);
  }
}

}  // namespace
}  // namespace zelk::pkg::instancemeta
