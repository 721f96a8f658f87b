// One TCP connection to a memcached server, with bounded connect and reads: the stats exchanges
// run on it and never wait on a silent server for longer than the deadline they set.
//
//   auto conn = DialTCP("127.0.0.1:11211", std::chrono::seconds(3));
//   (*conn)->Write("stats\r\n");
//   (*conn)->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(3));
//   auto n = (*conn)->Read(buf, sizeof buf);  // ErrEOF() once the server closes
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::plugins::memcache::client {

// The end of a stream: the peer closed the connection where a read began.
const Error& ErrEOF();

class Conn {
 public:
  Conn(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Writes all of `data`.
  Result<void> Write(std::string_view data);
  // Reads at least one byte, up to `size`; waits no later than the read deadline.
  Result<size_t> Read(char* buf, size_t size);
  void SetReadDeadline(std::chrono::steady_clock::time_point t) { deadline_ = t; }
  const std::string& address() const { return address_; }

 private:
  int fd_;
  std::string address_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

// Connects to `address` (host:port), giving up after `timeout`.
Result<std::unique_ptr<Conn>> DialTCP(const std::string& address,
                                      std::chrono::milliseconds timeout);

// Reads through a buffer of its own over a connection.
class BufferedReader {
 public:
  BufferedReader(Conn& conn, size_t size) : conn_(conn), buf_(size, '\0') {}
  // Up to and including the next line feed; ErrEOF() when the stream ends first.
  Result<std::string> ReadLine();
  // Exactly `n` bytes; ErrEOF() when the stream ends before the first, "unexpected EOF" after it.
  Result<std::string> ReadFull(size_t n);

 private:
  Result<void> Fill();
  Conn& conn_;
  std::string buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace zelk::plugins::memcache::client
