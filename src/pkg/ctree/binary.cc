/*
 * Turns single values into tagged bytes and back. The writer appends to one string; the reader
 * moves a position over a view, checking the tag first and then the length before it touches the
 * payload. Neither side tracks nesting: a list or map is just a header, and the caller must write
 * and read exactly as many values as it announces. Errors travel up as results.
 */
#include "pkg/ctree/binary.h"

#include <bit>
#include <cstring>

namespace zelk::pkg::ctree {
namespace {

// Takes any byte, since Expect passes on whatever the data holds.
std::string_view TagName(char tag) {
  switch (tag) {
    case 'n':
      return "nothing";
    case 'b':
      return "truth value";
    case 'i':
      return "integer";
    case 'f':
      return "float";
    case 's':
      return "text";
    case 'y':
      return "bytes";
    case 'l':
      return "list";
    case 'm':
      return "map";
    default:
      return "unknown tag";
  }
}

}  // namespace

// Writes seven bits per byte, lowest first, with the high bit set on all but the last: 300 becomes
// 0xAC 0x02. Zero still takes one byte.
void BinaryWriter::Varint(uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<char>(v));
}

void BinaryWriter::Nil() { out_.push_back('n'); }

void BinaryWriter::Bool(bool v) {
  out_.push_back('b');
  out_.push_back(v ? 1 : 0);
}

void BinaryWriter::Int(int64_t v) {
  out_.push_back('i');
  uint64_t u = static_cast<uint64_t>(v);
  // Zig-zag keeps numbers near zero short whatever their sign: 1 becomes 2, -1 becomes 1 and -64
  // becomes 127, which fits one byte. The shift is done unsigned so that large values wrap.
  Varint((u << 1) ^ (v < 0 ? ~uint64_t{0} : 0));
}

void BinaryWriter::Float(double v) {
  out_.push_back('f');
  uint64_t bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; i++) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

void BinaryWriter::String(std::string_view v) {
  out_.push_back('s');
  Varint(v.size());
  out_.append(v);
}

void BinaryWriter::Bytes(std::string_view v) {
  out_.push_back('y');
  Varint(v.size());
  out_.append(v);
}

void BinaryWriter::List(size_t n) {
  out_.push_back('l');
  Varint(n);
}

void BinaryWriter::Map(size_t n) {
  out_.push_back('m');
  Varint(n);
}

// Moves past the tag only on a match, so after a mismatch the caller may still read the value as
// another kind.
Result<void> BinaryReader::Expect(char tag) {
  if (pos_ >= data_.size()) return Fail("binary: unexpected end of data");
  char got = data_[pos_];
  if (got != tag) {
    return Failf("binary: expected {}, found {}", TagName(tag), TagName(got));
  }
  pos_++;
  return {};
}

Result<uint64_t> BinaryReader::Varint() {
  uint64_t v = 0;
  // Shifts run from 0 to 63, which allows ten bytes, enough for 64 bits.
  for (int shift = 0; shift < 64; shift += 7) {
    if (pos_ >= data_.size()) return Fail("binary: unexpected end of data");
    auto b = static_cast<unsigned char>(data_[pos_++]);
    v |= static_cast<uint64_t>(b & 0x7f) << shift;
    if ((b & 0x80) == 0) return v;
  }
  return Fail("binary: varint too long");
}

bool BinaryReader::TakeNil() {
  if (pos_ < data_.size() && data_[pos_] == 'n') {
    pos_++;
    return true;
  }
  return false;
}

Result<bool> BinaryReader::Bool() {
  if (auto r = Expect('b'); !r) return Unexpected(r.error());
  if (pos_ >= data_.size()) return Fail("binary: unexpected end of data");
  char b = data_[pos_++];
  if (b != 0 && b != 1) return Fail("binary: invalid truth value");
  return b == 1;
}

Result<int64_t> BinaryReader::Int() {
  if (auto r = Expect('i'); !r) return Unexpected(r.error());
  auto u = Varint();
  if (!u) return Unexpected(u.error());
  // Undoes the zig-zag: the second operand is all ones for odd input and zero for even. So 1 gives
  // 0 ^ ~0 = -1, and 2 gives 1 ^ 0 = 1.
  return static_cast<int64_t>((*u >> 1) ^ (~(*u & 1) + 1));
}

Result<double> BinaryReader::Float() {
  if (auto r = Expect('f'); !r) return Unexpected(r.error());
  // The position never passes the end, so the subtraction can't wrap.
  if (data_.size() - pos_ < 8) return Fail("binary: unexpected end of data");
  uint64_t bits = 0;
  for (int i = 0; i < 8; i++) {
    bits |= static_cast<uint64_t>(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
  }
  pos_ += 8;
  return std::bit_cast<double>(bits);
}

Result<std::string> BinaryReader::Chunk(char tag) {
  if (auto r = Expect(tag); !r) return Unexpected(r.error());
  auto n = Varint();
  if (!n) return Unexpected(n.error());
  // Compares with the bytes left instead of adding the length to the position, because a huge
  // length could overflow the sum.
  if (*n > data_.size() - pos_) return Fail("binary: unexpected end of data");
  std::string s(data_.substr(pos_, *n));
  pos_ += *n;
  return s;
}

Result<std::string> BinaryReader::String() { return Chunk('s'); }
Result<std::string> BinaryReader::Bytes() { return Chunk('y'); }

Result<size_t> BinaryReader::List() {
  if (auto r = Expect('l'); !r) return Unexpected(r.error());
  auto n = Varint();
  if (!n) return Unexpected(n.error());
  // Every value takes at least one byte.
  if (*n > data_.size() - pos_) return Fail("binary: unexpected end of data");
  return static_cast<size_t>(*n);
}

// The limit is halved instead of doubling the count, which could overflow.
Result<size_t> BinaryReader::Map() {
  if (auto r = Expect('m'); !r) return Unexpected(r.error());
  auto n = Varint();
  if (!n) return Unexpected(n.error());
  // Every entry takes at least two bytes (a key and a value).
  if (*n > (data_.size() - pos_) / 2) return Fail("binary: unexpected end of data");
  return static_cast<size_t>(*n);
}

Result<void> BinaryReader::Finish() const {
  if (pos_ != data_.size()) return Fail("binary: unexpected data after the last value");
  return {};
}

}  // namespace zelk::pkg::ctree
