// Real proxies for the tests of HTTP clients: Debian's tinyproxy (an HTTP proxy whose log shows
// every CONNECT it serves) and microsocks (SOCKS5, here always with a user and a password), each
// on a loopback port of its own in a temporary folder.
//
//   auto http = SharedTinyproxy();                    // started on first use, once per program
//   ASSERT_TRUE(http) << http.error().Text();
//   ... client with proxy (*http)->URL() ...          // "http://127.0.0.1:<port>"
//   EXPECT_TRUE((*http)->WaitForLog("CONNECT 127.0.0.1:" + port, 5s));
//
//   auto socks = Microsocks::Start("zelk", "s3cret"); // one the test may stop
//   std::string url = (*socks)->URL();                // "socks5://127.0.0.1:<port>"
//   (*socks)->Stop();
//
// A proxy runs until its object goes (the shared ones at the end of the program); its folder is
// removed with it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"

namespace zelk::testing::proxies {

class Tinyproxy {
 public:
  // Starts tinyproxy in the foreground, listening on 127.0.0.1 only and serving only loopback
  // clients, with CONNECT allowed to every port; fails when it does not accept connections
  // within 10 s.
  static Result<std::unique_ptr<Tinyproxy>> Start();
  ~Tinyproxy();

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int port() const { return port_; }
  // The log so far (one line per connection and request: "Request (file descriptor 6): CONNECT
  // 127.0.0.1:4430 HTTP/1.1").
  std::string Log() const;
  // Waits until the log holds `needle`.
  bool WaitForLog(const std::string& needle, std::chrono::milliseconds timeout) const;

 private:
  struct State;
  explicit Tinyproxy(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  int port_ = 0;
};

class Microsocks {
 public:
  // Starts microsocks on 127.0.0.1 with `-u user -P password`; fails when it does not accept
  // connections within 10 s.
  static Result<std::unique_ptr<Microsocks>> Start(const std::string& user,
                                                   const std::string& password);
  ~Microsocks();

  // "socks5://127.0.0.1:<port>", without the credentials.
  std::string URL() const;
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  // Ends the proxy and waits for it: connections to its port are refused from then on.
  void Stop();

 private:
  struct State;
  explicit Microsocks(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
  int port_ = 0;
  std::string user_;
  std::string password_;
};

// The program's one tinyproxy, and its one microsocks with the user "zelk" and the password
// "proxy-s3cret"; started on first use, stopped when the program ends.
Result<Tinyproxy*> SharedTinyproxy();
Result<Microsocks*> SharedMicrosocks();

}  // namespace zelk::testing::proxies
