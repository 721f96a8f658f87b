// Oracle database versions: five dotted integers ("19.0.0.0.0"; "11.1" is 11.1.0.0.0), as the
// instance reports its version and as the query catalogues bound their queries.
//
//   auto v = version::NewOracleDb("11.2.0.4.0");
//   v->GE(version::NewOracleDbMust("11.1"));            // true
//   v->LE(version::NewOracleDbMust("9.9.9999.9999"));   // false
//
// Both collectors use this type: tol's sub-collector by the name NewOracleDb, the collector
// program by NewOracleDbVersion.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"

namespace zelk::plugins::oracledb::v5::version {

class OracleDbVersion {
 public:
  OracleDbVersion() = default;

  // Greater than or equal to / less than or equal to `other`, part by part from the first.
  bool GE(const OracleDbVersion& other) const;
  bool LE(const OracleDbVersion& other) const;

  // The five parts, those the text did not give 0.
  const std::array<int64_t, 5>& versionFull() const { return versionFull_; }

  // The text the version was read from.
  std::string Version;

 private:
  friend Result<OracleDbVersion> NewOracleDb(std::string_view text);
  std::array<int64_t, 5> versionFull_{};
};

// Reads a version. Errors: "invalid version syntax: <text>" for an empty text or one of more
// than five parts; the integer reader's error for a part that is not a decimal integer.
Result<OracleDbVersion> NewOracleDb(std::string_view text);
inline Result<OracleDbVersion> NewOracleDbVersion(std::string_view text) {
  return NewOracleDb(text);
}
// A fixed bound of a catalogue: a text that does not read ends the program.
OracleDbVersion NewOracleDbMust(std::string_view text);

}  // namespace zelk::plugins::oracledb::v5::version
