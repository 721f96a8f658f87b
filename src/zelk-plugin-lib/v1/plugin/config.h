// The configuration map a v1 plugin reads: text keys to dynamically typed values. Values that come
// from the daemon or from policy defaults are of four kinds only: text, bool, 64-bit float and
// 64-bit signed integer; the getters read exactly one kind each and never convert.
//
//   Result<int64_t> port = cfg.GetInt("port");
//   if (!port && port.error().SameIdentity(ErrConfigNotFound())) ...
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zelk::plugin_lib::v1::plugin {

// The errors of the getters; each is one value, so callers may compare by identity.
const Error& ErrConfigNotFound();   // "config item not found"
const Error& ErrConfigNotString();  // "config item is not a string"
const Error& ErrConfigNotBool();    // "config item is not a boolean"
const Error& ErrConfigNotFloat();   // "config item is not a float64"
const Error& ErrConfigNotInt();     // "config item is not an int64"

class Config : public std::map<std::string, pkg::value::Value, std::less<>> {
 public:
  using std::map<std::string, pkg::value::Value, std::less<>>::map;

  Result<std::string> GetString(std::string_view key) const;
  Result<bool> GetBool(std::string_view key) const;
  Result<double> GetFloat(std::string_view key) const;
  Result<int64_t> GetInt(std::string_view key) const;
};

// An empty configuration.
inline Config NewConfig() { return Config(); }

}  // namespace zelk::plugin_lib::v1::plugin
