// A fake HTTPS log service for the log publishers' tests, on a loopback port, with certificates
// made for the test (testing/certs). It records every POST: the path, the headers, and the body
// gunzipped when it came with "Content-Encoding: gzip". Tests script its answers: a status, down
// (the connection is closed without an answer) or holding (no answer at all).
//
//   auto svc = LogService::Start();
//   ASSERT_TRUE(svc) << svc.error().Text();
//   setenv("SSL_CERT_FILE", (*svc)->CAFile().c_str(), 1);     // or the daemon's Env
//   task endpoint: (*svc)->URL() + "/bulk"
//   ASSERT_TRUE((*svc)->WaitForPosts(1, 10s));
//   (*svc)->Delivered()[0].body                                 // "line 1\nline 2"
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "testing/certs/certs.h"
#include "testing/fakehttp/fakehttp.h"

namespace zelk::testing::logservice {

struct Post {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::string> header_names;       // as sent, in order
  std::string body;                            // gunzipped when it was gzip
  bool gzipped = false;
  bool gunzip_failed = false;
  int status = 0;                            // what the service answered; 0 when it was down
  std::chrono::steady_clock::time_point at;  // when it came
  std::string Header(const std::string& name) const;
};

class LogService {
 public:
  // With `foreign_certificate` the service shows a certificate of another authority than
  // CAFile(), which a client must refuse.
  static Result<std::unique_ptr<LogService>> Start(bool foreign_certificate = false);
  ~LogService();

  // "https://127.0.0.1:<port>".
  std::string URL() const { return server_->URL(); }
  // The authority to trust (SSL_CERT_FILE).
  const std::string& CAFile() const { return certs_->ca.cert; }

  // The status of the following answers (200 at first), with a Retry-After header when
  // `retry_after` is not empty.
  void SetStatus(int status, std::string retry_after = "");
  // A body that holds `needle` is answered `status` whatever SetStatus says (an empty needle
  // ends that).
  void RefuseBodiesWith(std::string needle, int status);
  // Down: each request's connection is closed without an answer.
  void SetDown(bool down);
  // Holding: requests are recorded and never answered (until the service goes).
  void SetHold(bool hold);

  // Every POST seen, answered or not.
  std::vector<Post> All() const;
  // The POSTs answered 200 or 202.
  std::vector<Post> Delivered() const;
  // The delivered bodies split into lines.
  std::vector<std::string> DeliveredLines() const;
  bool WaitForPosts(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForDelivered(size_t n, std::chrono::milliseconds timeout) const;
  int Handshakes() const { return server_->Handshakes(); }

 private:
  LogService() = default;
  fakehttp::Response Answer(const fakehttp::Request& r);

  std::unique_ptr<certs::Certs> certs_;
  std::unique_ptr<fakehttp::Server> server_;
  mutable std::mutex mu_;
  int status_ = 200;
  std::string retry_after_;
  std::string refuse_needle_;
  int refuse_status_ = 0;
  bool down_ = false;
  bool hold_ = false;
  std::vector<Post> posts_;
};

// `data` gunzipped; an error for anything that is not one whole gzip stream.
Result<std::string> Gunzip(const std::string& data);

}  // namespace zelk::testing::logservice
