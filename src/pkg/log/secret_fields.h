// Log fields that hold secrets, masked before any layout writes them. The redaction filter of
// pkg/redact sees only the formatted text, where a JSON member "password":"x" does not look like
// a key word followed by ":" or "="; masking by key first keeps such values out of every layout.
//
//   const Record* r = &record;
//   std::optional<Record> masked = MaskSecretFields(record);
//   if (masked) r = &*masked;
//   std::string text = redact::Obfuscate(layout.Format(*r));
#pragma once

#include <optional>

#include "pkg/log/log.h"

namespace zelk::pkg::log {

// A copy of `fields` in which every field whose key names a secret (redact::IsSecretKey) holds
// "<redacted>"; inside field values, map entries with text keys and record fields are masked by
// the same rule at any depth. Absent values and empty texts stay, since they hide nothing. No
// copy (nullopt) when nothing needed masking, so the common entry costs no allocation.
std::optional<Fields> MaskSecretFields(const Fields& fields);

// The record with MaskSecretFields applied, or nullopt when its fields hide nothing.
std::optional<Record> MaskSecretFields(const Record& record);

}  // namespace zelk::pkg::log
