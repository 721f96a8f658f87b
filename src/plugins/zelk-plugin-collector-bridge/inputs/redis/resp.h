// A small client of the key-value store's wire protocol (RESP 2): one connection, commands as
// arrays of bulk strings, replies read with a time limit. Enough for AUTH, INFO and the tests'
// SET.
//
//   auto c = resp::Conn::Dial({.network = "tcp", .address = "127.0.0.1:6379"}, 5s);
//   auto r = (*c)->Command({"INFO", "ALL"});   // r->text holds the bulk string
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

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
  int fd_;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
};

}  // namespace zelk::plugins::bridge::inputs::redis::resp
