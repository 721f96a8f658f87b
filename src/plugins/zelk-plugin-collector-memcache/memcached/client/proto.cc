/*
 * Requests a statistics group from memcached and decodes the reply one statistic at a time, in the
 * text or the binary protocol. Both GetNext methods go through Begin, which sends the request once
 * and renews the read deadline on each call, then read from a BufferedReader kept between calls.
 * The text reader splits a line at spaces, while the binary one decodes a fixed header followed by
 * key and value. Both report the end of the listing as ErrEOF, so callers need one loop for either
 * protocol.
 */
#include "plugins/zelk-plugin-collector-memcache/memcached/client/proto.h"

#include <cstdint>

#include "pkg/log/log.h"

namespace zelk::plugins::memcache::client {

namespace {

constexpr uint8_t kRequestMagic = 0x80;
constexpr uint8_t kResponseMagic = 0x81;
constexpr uint8_t kOpStat = 0x10;

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "memcached_client"); }

// Empty parts are kept: "items:1:number" gives three parts, "a::b" gives "a", "" and "b", and an
// empty string gives one empty part.
std::vector<std::string> SplitColons(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t c = s.find(':', start);
    out.emplace_back(s.substr(start, c == std::string_view::npos ? c : c - start));
    if (c == std::string_view::npos) return out;
    start = c + 1;
  }
}

// Arms the read deadline and, on the first call, sends the request.
template <typename MakeRequest>
Result<void> Begin(Conn& conn, std::unique_ptr<BufferedReader>& rw, MakeRequest make_request) {
  // An existing reader marks the request as sent. It has to survive between calls because it may
  // already hold bytes of later replies.
  if (!rw) {
    rw = std::make_unique<BufferedReader>(conn, kBufferSize);
    if (auto w = conn.Write(make_request()); !w) return w;
  }
  // The limit applies to one GetNext call, so a long listing may take longer in total.
  conn.SetReadDeadline(std::chrono::steady_clock::now() + kReadTimeout);
  return {};
}

// Folds bytes with the most significant first: 0x01 0x02 gives 1 * 256 + 2 = 258. Reading them as
// unsigned char keeps bytes from 0x80 up from being sign-extended.
uint64_t BigEndian(std::string_view b) {
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return v;
}

void PutBigEndian(std::string& out, uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::unique_ptr<McClientProto> newMcClientProtoText(Conn& conn, const std::string& sub_command) {
  return std::make_unique<mcClientProtoText>(
      conn, sub_command.empty() ? "stats" : "stats " + sub_command);
}

// Reads one line: "STAT pid 42\r\n" splits into "STAT", "pid" and "42\r\n", which gives the key
// "pid" and the value "42". The first word is not checked.
Result<Statistic> mcClientProtoText::GetNext() {
  if (auto b = Begin(conn_, rw_, [&] { return key_ + "\r\n"; }); !b)
    return std::unexpected(b.error());
  auto line = rw_->ReadLine();
  if (!line) return std::unexpected(line.error());
  // Only the terminator line itself ends the listing: a key or value may hold the letters END.
  if (*line == "END\r\n" || *line == "END\n") return std::unexpected(ErrEOF());
  // These views point into the line, so the result copies what it needs before the line goes away.
  std::vector<std::string_view> fields;
  std::string_view rest = *line;
  while (true) {
    const size_t sp = rest.find(' ');
    fields.push_back(rest.substr(0, sp));
    if (sp == std::string_view::npos) break;
    rest.remove_prefix(sp + 1);
  }
  // A line without a third field is logged and yields a statistic with no key parts, not an error,
  // so the caller can go on reading.
  if (fields.size() < 3) {
    Log().With("line", *line).Info("Line too short");
    return Statistic{};
  }
  std::string_view value = fields[2];
  while (!value.empty() && (value.front() == '\r' || value.front() == '\n')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  return Statistic{.keys = SplitColons(fields[1]), .value = std::string(value)};
}

// The field widths add up to 24 bytes. For the key "slabs" the key length is 00 05 and the body
// length 00 00 00 05; they agree because the body is the key alone.
std::string mcStatRequest(const std::string& key) {
  std::string out;
  out.reserve(24 + key.size());
  out.push_back(static_cast<char>(kRequestMagic));
  out.push_back(static_cast<char>(kOpStat));
  PutBigEndian(out, key.size(), 2);  // key length
  PutBigEndian(out, 0, 1);           // extras length
  PutBigEndian(out, 0, 1);           // data type
  PutBigEndian(out, 0, 2);           // vbucket id
  PutBigEndian(out, key.size(), 4);  // total body length
  PutBigEndian(out, 0, 4);           // opaque
  PutBigEndian(out, 0, 8);           // CAS
  out += key;
  pkg::log::Entry lg = Log();
  // The level is checked first so that the fields are not built when debug logging is off.
  if (lg.Enabled(pkg::log::Level::kDebug)) {
    lg.With("mv", uint64_t{kRequestMagic})
        .With("co", uint64_t{kOpStat})
        .With("kl", uint64_t{key.size()})
        .With("el", uint64_t{0})
        .With("dt", uint64_t{0})
        .With("vid", uint64_t{0})
        .With("tbl", uint64_t{key.size()})
        .With("op", uint64_t{0})
        .With("cas", uint64_t{0})
        .With("kbuf", key)
        .Debug("Stat request");
  }
  return out;
}

Result<Statistic> mcStatResponse(BufferedReader& r) {
  // Field by field: the stream may end cleanly only where a field begins.
  uint64_t f[9] = {};
  // Header widths in wire order: magic, opcode, key length, extras length, data type, status, body
  // length, opaque, CAS. The indexes into f below depend on this order.
  static constexpr size_t kWidths[9] = {1, 1, 2, 1, 1, 2, 4, 4, 8};
  for (int i = 0; i < 9; ++i) {
    auto b = r.ReadFull(kWidths[i]);
    if (!b) return std::unexpected(b.error());
    f[i] = BigEndian(*b);
    // Magic, opcode and status are checked as they arrive, so a wrong reply fails before the rest
    // of it is awaited.
    if (i == 0 && f[0] != kResponseMagic) {
      return Unexpected(Errorf("invalid magicValue [0x{:x}] for stat response", f[0]));
    }
    if (i == 1 && f[1] != kOpStat) {
      return Unexpected(Errorf("invalid command code [0x{:x}] for stat response", f[1]));
    }
    if (i == 5 && f[5] != 0) {
      return Unexpected(Errorf("invalid status [{}] for stat response", f[5]));
    }
  }
  const uint64_t kl = f[2], el = f[3], tbl = f[6];
  // The lengths are unsigned: a key length of 5 with a body length of 3 would wrap to a huge value
  // length in the subtraction below.
  if (kl + el > tbl) return Fail("invalid body length for stat response");
  auto key = r.ReadFull(kl);
  if (!key) return std::unexpected(key.error());
  auto value = r.ReadFull(tbl - kl - el);
  if (!value) return std::unexpected(value.error());
  pkg::log::Entry lg = Log();
  if (lg.Enabled(pkg::log::Level::kDebug)) {
    lg.With("mv", f[0])
        .With("co", f[1])
        .With("kl", kl)
        .With("el", el)
        .With("dt", f[4])
        .With("s", f[5])
        .With("tbl", tbl)
        .With("op", f[7])
        .With("cas", f[8])
        .With("kbuf", *key)
        .With("vbuf", *value)
        .Debug("Stat response");
  }
  // A response with neither key nor body ends the listing. The two reads above asked for 0 bytes
  // and so did not wait.
  if (kl == 0 && tbl == 0) return std::unexpected(ErrEOF());
  return Statistic{.keys = SplitColons(*key), .value = std::move(*value)};
}

Result<Statistic> mcClientProtoBinary::GetNext() {
  if (auto b = Begin(conn_, rw_, [&] { return mcStatRequest(key_); }); !b)
    return std::unexpected(b.error());
  return mcStatResponse(*rw_);
}

}  // namespace zelk::plugins::memcache::client
