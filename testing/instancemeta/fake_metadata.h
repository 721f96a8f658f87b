// A fake instance-metadata service on a loopback port: it hands out a token and answers the
// metadata items it was given, and it can be stopped and started again on the same port, so a
// client that keeps its address sees the service go away and come back.
//
//   auto md = FakeMetadata::Start();
//   ASSERT_TRUE(md) << md.error().Text();
//   (*md)->Set("instance-id", "i-0abc");
//   ... point the client at (*md)->URL() ...
//   (*md)->Stop();        // connections are refused from now on
//   (*md)->Restart();     // the same port answers again
//
// Answers: PUT /latest/api/token with the TTL header gives the token (400 without the header);
// GET /latest/meta-data/<item> gives the item's text with the right token, 401 with a wrong or
// missing one (unless tokens are off), 404 for an item it was not given. Every request is
// recorded. Each answer closes its connection.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::testing::instancemeta {

class FakeMetadata {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  static constexpr const char* kToken = "fake-metadata-token";

  // Listens on 127.0.0.1 at a free port, holding an instance's identity: "instance-id"
  // "i-0123456789abcdef0", "instance-type" "t3.micro", "placement/availability-zone"
  // "eu-west-1a".
  static Result<std::unique_ptr<FakeMetadata>> Start();
  ~FakeMetadata();
  FakeMetadata(const FakeMetadata&) = delete;
  FakeMetadata& operator=(const FakeMetadata&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;

  void Set(const std::string& item, const std::string& value);
  void Remove(const std::string& item);
  // Tokens off: the token request answers 404 and items need none.
  void DisableTokens(bool disabled);
  // The next `n` requests, whatever they ask, answer `status` with an empty body.
  void FailNext(int n, int status);

  // Stops listening and waits for the server's thread; later connections are refused.
  void Stop();
  // Listens again on the same port.
  Result<void> Restart();

  std::vector<Request> Requests() const;
  void ClearRequests();

 private:
  FakeMetadata() = default;
  Result<void> Listen();
  void Loop(int listen_fd, int wake_fd);
  void Serve(int fd);

  int port_ = 0;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> items_;
  bool tokens_disabled_ = false;
  int fail_next_ = 0;
  int fail_status_ = 500;
  std::vector<Request> requests_;
};

}  // namespace zelk::testing::instancemeta
