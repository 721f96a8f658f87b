// Pieces the text layouts of this folder share: level texts and colours, padding by characters,
// the masking of secret fields, and the two rules for when a value is quoted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/log/log.h"
#include "pkg/value/value.h"

namespace zelk::formatters::internal {

// The colour number of a level: panic and fatal 35, error 31, warning 33, info 32, debug 34,
// trace 36, anything else 37.
int LevelColor(pkg::log::Level level);
// "\x1b[<n>m" for the level's colour.
std::string ColorStart(pkg::log::Level level);
inline constexpr std::string_view kColorReset = "\x1b[0m";

// The level name in upper case, cut to four characters (INFO, WARN, DEBU, UNKN).
std::string LevelText(pkg::log::Level level);

// Appends `s` padded with blanks on the right to `width` characters (UTF-8 code points; an
// invalid byte counts as one); a longer text is appended whole.
void AppendPadded(std::string& out, std::string_view s, size_t width);

// The record to format: `r` itself, or its copy in `scratch` with secret fields masked.
const pkg::log::Record& Masked(const pkg::log::Record& r, std::optional<pkg::log::Record>& scratch);

// A value of the daemon's key=value form: texts and errors unchanged when they hold only
// letters, digits, "-" and "." (nothing for an empty one), else quoted; absent "<nil>"; anything
// else in its plain form.
void AppendBareOrQuoted(std::string& out, const pkg::value::Value& v);

// A value of the library's key=value form: the plain form, quoted when it is empty or holds
// anything but letters, digits and "-._/@^+".
void AppendLibraryValue(std::string& out, const pkg::value::Value& v);

}  // namespace zelk::formatters::internal
