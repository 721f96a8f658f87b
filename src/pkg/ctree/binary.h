// The binary object form of configuration trees and the values they hold: a small
// self-describing encoding in which every value starts with a tag byte naming its kind
// ('n' nothing, 'b' truth value, 'i' integer, 'f' float, 's' text, 'y' bytes, 'l' list header,
// 'm' map header). Integers are zig-zag varints, floats their eight IEEE bytes (little end
// first), texts and bytes a varint length and the bytes, lists and maps a varint count followed
// by that many values (maps: a text key, then a value, per entry).
//
//   BinaryWriter w;
//   w.Map(1);
//   w.String("port");
//   w.Int(8080);
//   std::string bytes = std::move(w).Take();
//
//   BinaryReader r(bytes);
//   Result<size_t> n = r.Map();   // then r.String() and r.Int(), then r.Finish()
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::pkg::ctree {

class BinaryWriter {
 public:
  void Nil();
  void Bool(bool v);
  void Int(int64_t v);
  void Float(double v);
  void String(std::string_view v);
  void Bytes(std::string_view v);
  // Headers: `n` values (lists) or `n` key and value pairs (maps) follow.
  void List(size_t n);
  void Map(size_t n);

  const std::string& data() const { return out_; }
  std::string Take() && { return std::move(out_); }

 private:
  void Varint(uint64_t v);
  std::string out_;
};

// Reads what BinaryWriter wrote. Every read checks the tag and the length it needs; a mismatch
// fails with a message that names what was expected ("binary: expected integer, found text").
class BinaryReader {
 public:
  // The reader keeps a view of `data`, which must outlive it.
  explicit BinaryReader(std::string_view data) : data_(data) {}
  explicit BinaryReader(std::string&&) = delete;

  // The tag of the next value; '\0' at the end of the data.
  char PeekTag() const { return pos_ < data_.size() ? data_[pos_] : '\0'; }
  // True when the next value is the 'n' (nothing) value; it is then consumed.
  bool TakeNil();
  Result<bool> Bool();
  Result<int64_t> Int();
  Result<double> Float();
  Result<std::string> String();
  Result<std::string> Bytes();
  // A header's count; it is never larger than the bytes left, so corrupt input cannot make the
  // caller reserve huge amounts.
  Result<size_t> List();
  Result<size_t> Map();

  bool AtEnd() const { return pos_ == data_.size(); }
  // Fails when bytes are left over after the last value.
  Result<void> Finish() const;

 private:
  Result<void> Expect(char tag);
  Result<uint64_t> Varint();
  Result<std::string> Chunk(char tag);
  std::string_view data_;
  size_t pos_ = 0;
};

}  // namespace zelk::pkg::ctree
