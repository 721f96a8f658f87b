// The steps every REST request passes, in this order: the request log, fault recovery, origin
// headers and the password check (`authMiddleware`), the CORS filter when origins are allowed,
// and the router with its own answers (redirects, OPTIONS, 405, 404, 413).
//
//   Chain chain({.auth = true, .password = pwd, .origins = *getAllowedOrigins(text)}, router);
//   chain.Serve(response, request);           // on the connection's thread
//
// The chain keeps no state of a request; only the request counter is shared, atomically.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mgmt/rest/api/http.h"
#include "mgmt/rest/server/response.h"
#include "mgmt/rest/server/router.h"
#include "pkg/errors/errors.h"
#include "pkg/log/log.h"

namespace zelk::mgmt::rest::server {

// The body limit of routes that keep the server's: 8 MiB.
inline constexpr int64_t kDefaultMaxBodyBytes = int64_t{8} << 20;

// A connection taken over by a WebSocket session.
class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Sends one text message; fails once the peer is gone or the write limit passed.
  virtual Result<void> SendText(std::string_view text) = 0;
  // Waits until `until`, answering the peer's control frames and dropping its messages. False
  // when the session must end: the peer closed or left, a read failed, or the server stops (a
  // close frame is then sent).
  virtual bool WaitUntil(Deadline until) = 0;
};

// A request as the server holds it: the handler's view plus the body limit the router sets.
class ServerRequest : public api::Request {
 public:
  // Negative: no limit.
  virtual void SetBodyLimit(int64_t bytes) = 0;
  // Takes the connection over when the request asks for a WebSocket (GET, HTTP/1.1,
  // "Connection: upgrade", "Upgrade: websocket"): completes the opening handshake, runs
  // `session` and closes the connection after it; a handshake with a bad key or version is
  // refused with the WebSocket library's own answer. True in both cases: the handler must
  // write nothing more. False, with nothing sent, when the request asks for no WebSocket.
  virtual bool UpgradeWebSocket(const std::function<void(WebSocket&)>& session) {
    (void)session;
    return false;
  }
};

// The origins of `allowed_origins`: empty for an empty text; otherwise every piece between
// commas, blanks trimmed, must parse as a URL with a scheme and a host, else "Invalid origin
// found: <piece>." (and "Invalid origin found <piece>" is logged at error level).
Result<std::vector<std::string>> getAllowedOrigins(std::string_view text,
                                                   const pkg::log::Entry& lg);

struct ChainConfig {
  bool auth = false;
  std::string password;
  std::vector<std::string> origins;  // empty: no origin headers and no CORS filter
};

class Chain {
 public:
  Chain(ChainConfig config, std::shared_ptr<const Router> router, pkg::log::Entry lg);
  ~Chain();
  Chain(const Chain&) = delete;
  Chain& operator=(const Chain&) = delete;

  void Serve(Response& w, ServerRequest& r);

  // The steps after the request log and the recovery; public for tests.
  void Auth(Response& w, ServerRequest& r);
  void Cors(Response& w, ServerRequest& r);
  void Route(Response& w, ServerRequest& r);

 private:
  bool PasswordMatches(std::string_view given) const;

  ChainConfig config_;
  std::set<std::string, std::less<>> origin_set_;
  unsigned char password_digest_[32] = {};
  std::shared_ptr<const Router> router_;
  pkg::log::Entry lg_;
  std::atomic<uint64_t> counter_{0};
};

}  // namespace zelk::mgmt::rest::server
