// A small client of the key-value store's wire protocol (RESP 2): one connection, plain or TLS,
// commands as arrays of bulk strings, replies read with a time limit. Enough for AUTH, INFO and
// the tests' SET.
//
//   auto c = resp::Conn::Dial({.network = "tcp", .address = "127.0.0.1:6379"}, 5s);
//   auto t = resp::Conn::Dial({.network = "tcp", .address = "db:6380", .tls = ctx}, 5s);
//   auto r = (*c)->Command({"INFO", "ALL"});   // r->text holds the bulk string
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/tlsdial/tlsdial.h"

namespace zelk::plugins::bridge::inputs::redis::resp {

struct Reply {
  enum class Kind { kStatus, kError, kInteger, kBulk, kNil, kArray };
  Kind kind = Kind::kNil;
  std::string text{};  // status, error and bulk
  int64_t integer = 0;
  std::vector<Reply> elements{};
};

// Reads one reply from the front of `buffer`: the reply and the bytes it took, or zero bytes
// when the buffer does not yet hold a whole reply. A malformed reply fails.
Result<std::pair<Reply, size_t>> ParseReply(std::string_view buffer);

// A command as the protocol writes it.
std::string EncodeCommand(const std::vector<std::string>& args);

struct Address {
  std::string network;  // "tcp" or "unix"
  std::string address;  // host:port, or a socket path
  // Speaks TLS over a tcp connection when set; the server's certificate must name the host.
  std::shared_ptr<pkg::tlsdial::ClientContext> tls{};
};

class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Dial(const Address& address,
                                            std::chrono::milliseconds timeout);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Sends the command and reads its reply; an error reply is a reply, not an error.
  Result<Reply> Command(const std::vector<std::string>& args);

 private:
  Conn(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
  Result<void> Send(std::string_view data, std::chrono::steady_clock::time_point deadline);
  // Appends what arrives to the buffer; fails at the end of the stream.
  Result<void> Receive(std::chrono::steady_clock::time_point deadline);
  int fd_;
  std::optional<pkg::tlsdial::Session> tls_;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

}  // namespace zelk::plugins::bridge::inputs::redis::resp
