// What a REST handler sees of HTTP: the request (method, path, query, header fields, a body read
// on demand, a context that ends when the client goes away) and the answer writer (header fields,
// status, body, flush). The REST server implements both over its connections; tests use the
// in-memory doubles of testing/resthttp. No handler ever sees the HTTP library underneath.
//
//   void Handle(api::ResponseWriter& w, api::Request& r, const api::Params& ps) {
//     auto body = r.ReadAllBody();            // bounded by the route's body limit
//     if (!body) { ... 400 or 413 ... }
//     w.Headers().Set("Content-Type", "application/json");
//     w.WriteHeader(201);                     // the first status wins
//     w.Write(R"({"id":"x"})");
//   }
//
// The answer follows the usual rules of an HTTP/1.1 server: the header fields go out with the
// status when the first bytes reach the connection (the end of the handler, a Flush or a full
// buffer); a handler that never writes a status answers 200; a handler that finishes before
// flushing is answered with a Content-Length, one that flushes early in chunks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace zelk::mgmt::rest::api {

// Header fields: names compared without regard to case, several values per name kept in order.
class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`; "" when there is none.
  std::string_view Get(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of `name` by `value`.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Clear() { fields_.clear(); }

  // Every field in the order it was added.
  const std::vector<Field>& Fields() const { return fields_; }

 private:
  std::vector<Field> fields_;
};

// Values of a query or form: each key with its values in the order given.
class Values {
 public:
  // The first value of `key`; "" when there is none.
  std::string_view Get(std::string_view key) const;
  // Every value of `key` (none when absent).
  std::vector<std::string_view> All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Add(std::string key, std::string value);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// Reads "a=1&b=x+y&a=%2F": pairs split at "&", key and value unescaped ("+" is a blank). A pair
// that does not unescape is skipped; the first such failure is kept in `*first_error` when given.
Values ParseQuery(std::string_view raw, std::optional<Error>* first_error = nullptr);

// The error a body read returns once the body goes past the route's limit: "http: request body
// too large". Test with err.Is(BodyTooLarge()); the fitting answer is 413.
const Error& BodyTooLarge();

class Request {
 public:
  virtual ~Request() = default;

  virtual std::string_view Method() const = 0;
  // The target as it stands on the request line ("/v3/metrics?ns=%2Fzelk").
  virtual std::string_view RequestURI() const = 0;
  // The path, percent-decoded ("/v3/metrics"), and as sent.
  virtual std::string_view Path() const = 0;
  virtual std::string_view EscapedPath() const = 0;
  // The query without the "?", not decoded.
  virtual std::string_view RawQuery() const = 0;
  // Scheme and host of the URL on the request line: both empty for the ordinary request line
  // that holds only a path.
  virtual std::string_view URLScheme() const = 0;
  virtual std::string_view URLHost() const = 0;
  // The host the client asked for: the URL's host, else the "Host" header field.
  virtual std::string_view Host() const = 0;
  // The client's address ("127.0.0.1:53122", or "@" on a Unix socket).
  virtual std::string_view RemoteAddr() const = 0;
  // The request came over TLS.
  virtual bool IsTLS() const = 0;
  virtual const Header& Headers() const = 0;
  // The declared body length; -1 when unknown (chunked), 0 without a body.
  virtual int64_t ContentLength() const = 0;

  // Reads up to `n` body bytes into `buf`; 0 at the end of the body. Fails with BodyTooLarge()
  // past the route's limit, with "i/o timeout" past the server's read limit, or when the client
  // is gone; every later read fails the same way.
  virtual Result<size_t> ReadBody(char* buf, size_t n) = 0;

  // Ends when the client's connection is seen closed or when the handler has returned.
  virtual pkg::sync::Context Context() = 0;

  // The whole body (bounded as ReadBody is).
  Result<std::string> ReadAllBody();
  // The parsed query; malformed pairs are skipped.
  Values Query() const { return ParseQuery(RawQuery()); }
  // User name and password of a "Basic" credential in the "Authorization" field (RFC 7617);
  // nothing when the field is absent or is not such a credential.
  std::optional<std::pair<std::string, std::string>> BasicAuth() const;
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The answer's header fields; changes made after the status was written are not sent.
  virtual Header& Headers() = 0;
  // Sets the status. Only the first call counts; later ones are ignored.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body, writing status 200 first when no status was set. Fails once the
  // connection failed or the answer's write limit passed; nothing more reaches the client then.
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Sends the status, the header fields and the body written so far to the client now.
  virtual Result<void> Flush() = 0;
  // The status set so far; 0 while none was.
  virtual int Status() const = 0;
  // Spares this answer the server's write limit (10 s from the request by default): for streams
  // and for answers that wait on slow work. Each single write is still bounded by the limit.
  virtual void LiftWriteLimit() = 0;
};

}  // namespace zelk::mgmt::rest::api
