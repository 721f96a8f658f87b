// A connection of the REST server over bytes in memory, for the targets that drive the server's
// connection code without sockets: reads hand out the input in pieces and then end it, writes are
// appended to a text the target reads afterwards. The connection never waits.
//
//   std::string out;
//   server::ServeConn(std::make_unique<MemoryConn>(input, 1 + size % 61, out), settings);
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "mgmt/rest/server/transport.h"

namespace zelk::testing::fuzz {

class MemoryConn final : public mgmt::rest::server::Conn {
 public:
  // Reads hand out at most `piece` bytes at a time; `out` must outlive the connection, which the
  // server closes.
  MemoryConn(std::string_view in, size_t piece, std::string& out)
      : Conn(-1, "127.0.0.1:40000"), in_(in), piece_(std::max<size_t>(piece, 1)), out_(out) {}

  Result<size_t> Read(char* buf, size_t n, mgmt::rest::server::Deadline) override {
    const size_t k = std::min({n, piece_, in_.size()});
    std::copy_n(in_.data(), k, buf);
    in_.remove_prefix(k);
    return k;
  }
  Result<size_t> Write(std::string_view data, mgmt::rest::server::Deadline) override {
    out_.append(data);
    return data.size();
  }
  // While input is left the next request is waiting; afterwards the client is gone.
  bool Buffered() const override { return !in_.empty(); }

 private:
  std::string_view in_;
  size_t piece_;
  std::string& out_;
};

}  // namespace zelk::testing::fuzz
