// The readers of one statistics group in memcached's text and binary protocols. Each sends its
// stats request on the first GetNext, then hands back one statistic per call until the listing
// ends (ErrEOF()). Every read waits at most 3 seconds.
//
//   auto p = newMcClientProtoText(conn, "slabs");  // "stats slabs\r\n"
//   for (auto s = p->GetNext(); s; s = p->GetNext()) use(s->keys, s->value);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-memcache/memcached/client/conn.h"

namespace zelk::plugins::memcache::client {

inline constexpr std::chrono::seconds kReadTimeout{3};
inline constexpr size_t kBufferSize = 4096;

// One reply: the key split at ":" and the value text. No key parts: an empty statistic.
struct Statistic {
  std::vector<std::string> keys;
  std::string value;
};

class McClientProto {
 public:
  virtual ~McClientProto() = default;
  virtual Result<Statistic> GetNext() = 0;
};

class mcClientProtoText : public McClientProto {
 public:
  mcClientProtoText(Conn& conn, std::string key) : key_(std::move(key)), conn_(conn) {}
  Result<Statistic> GetNext() override;

 private:
  std::string key_;
  Conn& conn_;
  std::unique_ptr<BufferedReader> rw_;
};

class mcClientProtoBinary : public McClientProto {
 public:
  mcClientProtoBinary(Conn& conn, std::string key) : key_(std::move(key)), conn_(conn) {}
  Result<Statistic> GetNext() override;

 private:
  std::string key_;
  Conn& conn_;
  std::unique_ptr<BufferedReader> rw_;
};

// "stats" for the general group, "stats <sub-command>" otherwise.
std::unique_ptr<McClientProto> newMcClientProtoText(Conn& conn, const std::string& sub_command);

// The binary stat request for `key`: a 24-byte header and the key.
std::string mcStatRequest(const std::string& key);
// Reads one binary stat response; ErrEOF() at the end of the listing.
Result<Statistic> mcStatResponse(BufferedReader& r);

}  // namespace zelk::plugins::memcache::client
