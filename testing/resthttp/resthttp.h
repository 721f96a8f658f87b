// Test doubles of the REST handler interface (mgmt/rest/api/http.h) and an HTTP client for tests
// that drive a real server over a Unix socket or loopback TCP.
//
//   FakeRequest req("PUT", "/v3/tasks/x?action=start", R"({"a":1})");
//   ResponseRecorder rec;
//   handler(rec, req, api::Params({{"taskID", "x"}}));
//   EXPECT_EQ(rec.Code(), 400);
//   EXPECT_EQ(rec.Body(), R"({"error":"..."})");
//
//   auto res = Fetch({.url = "http://localhost/v3/plugins", .unix_socket = sock});
//   ASSERT_TRUE(res) << res.error().Text();
//   EXPECT_EQ(res->status, 200);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mgmt/rest/api/http.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace zelk::testing::resthttp {

// A request held in memory. The target is split into path (decoded) and query as a server would;
// the body is handed out in pieces of at most `chunk` bytes, bounded by `body_limit` (negative:
// none) as a route's limit bounds it.
class FakeRequest : public mgmt::rest::api::Request {
 public:
  FakeRequest(std::string method, std::string target, std::string body = "");

  mgmt::rest::api::Header& MutableHeaders() { return headers_; }
  void SetHost(std::string host) { host_ = std::move(host); }
  void SetRemoteAddr(std::string addr) { remote_ = std::move(addr); }
  void SetTLS(bool tls) { tls_ = tls; }
  void SetBodyLimit(int64_t limit) { body_limit_ = limit; }
  void SetChunk(size_t chunk) { chunk_ = chunk; }
  // Ends Context() as a client disconnecting would.
  void Disconnect() { cancel_(); }

  std::string_view Method() const override { return method_; }
  std::string_view RequestURI() const override { return target_; }
  std::string_view Path() const override { return path_; }
  std::string_view EscapedPath() const override { return escaped_path_; }
  std::string_view RawQuery() const override { return query_; }
  std::string_view URLScheme() const override { return scheme_; }
  std::string_view URLHost() const override { return url_host_; }
  std::string_view Host() const override;
  std::string_view RemoteAddr() const override { return remote_; }
  bool IsTLS() const override { return tls_; }
  const mgmt::rest::api::Header& Headers() const override { return headers_; }
  int64_t ContentLength() const override { return static_cast<int64_t>(body_.size()); }
  Result<size_t> ReadBody(char* buf, size_t n) override;
  pkg::sync::Context Context() override { return ctx_; }

 private:
  std::string method_, target_, path_, escaped_path_, query_, scheme_, url_host_;
  std::string host_ = "localhost";
  std::string remote_ = "127.0.0.1:40000";
  bool tls_ = false;
  mgmt::rest::api::Header headers_;
  std::string body_;
  size_t offset_ = 0;
  int64_t body_limit_ = -1;
  size_t chunk_ = 1 << 20;
  pkg::sync::Context ctx_;
  pkg::sync::CancelFunc cancel_;
};

// Records an answer: the status, the header fields as they were when the status was set (later
// changes are not sent, as on a connection), the body and the flushes.
class ResponseRecorder : public mgmt::rest::api::ResponseWriter {
 public:
  mgmt::rest::api::Header& Headers() override { return headers_; }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  Result<void> Flush() override;
  int Status() const override { return status_; }
  void LiftWriteLimit() override { lifted_ = true; }

  // The status the client would see: 200 when none was set.
  int Code() const { return status_ == 0 ? 200 : status_; }
  // The header fields sent (those set when the status went out; the current ones before).
  const mgmt::rest::api::Header& SentHeaders() const { return sent_ ? sent_headers_ : headers_; }
  const std::string& Body() const { return body_; }
  int Flushes() const { return flushes_; }
  bool WriteLimitLifted() const { return lifted_; }
  // Makes every later Write and Flush fail, as a closed connection does.
  void FailWrites(Error err) { fail_ = std::move(err); }

 private:
  mgmt::rest::api::Header headers_;
  mgmt::rest::api::Header sent_headers_;
  bool sent_ = false;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  bool lifted_ = false;
  std::optional<Error> fail_;
};

// One HTTP exchange through libcurl. Only loopback addresses and Unix sockets are meant.
struct FetchOptions {
  std::string method = "GET";
  std::string url = {};          // "http://localhost/v3/plugins", "https://127.0.0.1:8443/x"
  std::string unix_socket = {};  // when set, the connection goes to this socket
  std::vector<std::string> headers = {};  // "Name: value"
  std::optional<std::string> body = {};
  // Basic credential "user:password".
  std::optional<std::string> userpwd = {};
  // TLS: the CA file to check the server with, or no check at all.
  std::string ca_file = {};
  bool insecure = false;
  // Highest TLS version offered: "1.1", "1.2", "1.3" or "" for the library's default.
  std::string tls_max = {};
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // Do not follow redirects (the default): the 301 or 307 itself is the answer.
  bool follow = false;
  // Send the path as given, "." and ".." included.
  bool path_as_is = false;
};

struct FetchResult {
  long status = 0;
  mgmt::rest::api::Header headers;
  std::string body;
};

Result<FetchResult> Fetch(const FetchOptions& options);

// One exchange in raw bytes over the Unix socket `unix_socket`: `request` is sent as given, then
// the answer's bytes are read until `enough` holds for what has arrived, the server closes the
// connection or `timeout` passes; whatever arrived is returned. Fails only when the connection
// cannot be made or the request not sent. Closing the connection afterwards is the leaving
// client of a stream.
//
//   auto head = RawExchange(sock, "GET /v1/tasks/x/watch HTTP/1.1\r\nHost: localhost\r\n\r\n",
//                           [](std::string_view got) { return got.find("\r\n\r\n") != npos; });
Result<std::string> RawExchange(const std::string& unix_socket, std::string_view request,
                                const std::function<bool(std::string_view)>& enough,
                                std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace zelk::testing::resthttp
