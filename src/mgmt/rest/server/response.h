// The answer to one request on one connection: the REST server's ResponseWriter. The body is
// buffered until the handler returns (then sent with a Content-Length), flushes or writes more
// than a buffer's worth (then sent in chunks). Every send waits at most until the answer's write
// deadline: 10 s from the request's header by default, or, once lifted, the same limit for each
// single send.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "mgmt/rest/api/http.h"
#include "mgmt/rest/server/transport.h"
#include "pkg/errors/errors.h"

namespace zelk::mgmt::rest::server {

// The standard reason phrase of a status ("Not Found"); "" for a status without one.
std::string_view StatusText(int status);

// Storage the answers of one connection reuse, one answer after the other.
struct ResponseBuffers {
  std::string head;
  std::string body;
};

class Response final : public api::ResponseWriter {
 public:
  struct Options {
    bool head = false;       // a HEAD request: no body goes out
    int http_minor = 1;      // 1 for HTTP/1.1, 0 for HTTP/1.0
    bool keep_alive = true;  // what the client asked for
    Deadline write_deadline = kNoDeadline;
    std::chrono::nanoseconds write_limit{0};
    // Lent to the answer for its life; none when null.
    ResponseBuffers* buffers = nullptr;
  };

  Response(Conn& conn, Options options);
  ~Response() override;
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  api::Header& Headers() override {
    // The fields as the status found them go out; later changes are only kept here.
    if (status_ != 0 && !frozen_) {
      sent_headers_ = headers_;
      frozen_ = true;
    }
    return headers_;
  }
  void WriteHeader(int status) override;
  Result<size_t> Write(std::string_view data) override;
  Result<void> Flush() override;
  int Status() const override { return status_; }
  void LiftWriteLimit() override { lifted_ = true; }

  // Sends what is left after the handler returned (status 200 when none was set).
  Result<void> Finish();
  // Whether anything of the answer has gone out on the connection.
  bool Committed() const { return committed_; }
  // Forgets status, header fields and body when nothing has gone out yet (a fault recovered).
  void Reset();
  // Answers with "Connection: close" and closes the connection after this answer.
  void CloseAfter() { close_ = true; }
  // The connection was taken over (a WebSocket): nothing more is sent and it closes after.
  void TakenOver() {
    if (status_ == 0) status_ = 101;
    committed_ = true;
    close_ = true;
    taken_ = true;
    buf_.clear();
  }
  // The connection can serve another request after this answer.
  bool KeepAlive() const { return !close_ && !failed_; }

 private:
  Deadline CurrentDeadline() const;
  Result<void> SendHead(bool final);
  Result<void> Send(std::string_view data);
  Result<void> SendBoth(std::string_view first, std::string_view second);
  // Sends what the body buffer holds (as a chunk when chunked; with the last chunk when `last`)
  // and empties it, keeping its storage.
  Result<void> SendBuffered(bool last);
  bool BodyAllowed() const;

  Conn& conn_;
  Options opt_;
  // The fields that go out: the status's copy once the handler touched them after it.
  const api::Header& SentHeaders() const { return frozen_ ? sent_headers_ : headers_; }

  api::Header headers_;
  api::Header sent_headers_;
  bool frozen_ = false;
  int status_ = 0;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_ = false;
  bool failed_ = false;
  std::optional<Error> error_;
  bool lifted_ = false;
  bool taken_ = false;
  std::string head_;
  std::string buf_;
};

}  // namespace zelk::mgmt::rest::server
