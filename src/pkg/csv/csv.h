// A reader of comma-separated records (RFC 4180): fields quoted with '"' may hold commas, line
// breaks and doubled quotes; line ends are "\n" or "\r\n"; blank lines are skipped; there is no
// comment character.
//
//   csv::Reader r([&](char* buf, size_t n) { return stream.Read(buf, n); });
//   for (;;) {
//     auto rec = r.Read();
//     if (!rec && csv::IsParseError(rec.error())) continue;  // that record is skipped
//     if (!rec) return rec.error();                          // the source failed
//     if (!*rec) break;                                      // end of input
//     use(**rec);
//   }
//
// By default the first record fixes the number of fields; a later record with another number is
// a parse error (the record is consumed, reading may go on). A parse error names the line:
// "record on line 3: wrong number of fields", "parse error on line 2, column 5: bare \" in
// non-quoted-field", "parse error on line 4, column 1: extraneous or missing \" in
// quoted-field". Errors of the source are returned unchanged and end the reading.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::csv {

using Record = std::vector<std::string>;

// Whether `err` came from the input's form rather than from its source.
bool IsParseError(const Error& err);

class Reader {
 public:
  // Fills up to `n` bytes of `buf`; 0 means the input ended.
  using Source = std::function<Result<size_t>(char* buf, size_t n)>;

  explicit Reader(Source source);

  // 0: the first record fixes the count; above 0: records must have this many; below 0: any.
  void SetFieldsPerRecord(int n) { fields_per_record_ = n; }

  // The next record, or nothing at the end of the input.
  Result<std::optional<Record>> Read();

 private:
  // The next byte, or -1 at the end; a source failure is kept in source_error_.
  int Next();
  void Unread() { --pos_; }

  Source source_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  std::optional<Error> source_error_;
  int line_ = 1;
  int fields_per_record_ = 0;
};

}  // namespace zelk::pkg::csv
