// A decoder of form-style tables (key to list of texts, as a query string or a status page's
// "Key: value" lines give them) into records:
//
//   struct Status { std::string version = "Not Found"; double load = 0; int64_t open = 0; };
//   const form::Record<Status>& StatusForm() {
//     static const auto* r = new form::Record<Status>(form::Record<Status>()
//         .Field("ServerVersion", &Status::version)
//         .Field("Load1", &Status::load)
//         .Field("Open", &Status::open, form::kRequired));
//     return *r;
//   }
//   Status s;
//   Result<void> r = StatusForm().Decode(values, s);
//
// Keys match exactly; keys of no field are ignored; the first text of a key is its value; an
// absent key, or an empty value, leaves the member as it was. Integers are read in base 10,
// floating-point values as decimal numbers. Errors name the key: `form: "Open" is required`,
// `form: invalid value "x" for "Load1"`; the first one is returned, after every field was tried.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::form {

using Values = std::map<std::string, std::vector<std::string>, std::less<>>;

inline constexpr bool kRequired = true;

namespace detail {
bool ReadInt(std::string_view text, int64_t& out);
bool ReadFloat(std::string_view text, double& out);
Error Required(std::string_view key);
Error Invalid(std::string_view key, std::string_view text);
}  // namespace detail

template <typename T>
class Record {
 public:
  Record& Field(std::string key, std::string T::*member, bool required = false) {
    return Add(std::move(key), required, [member](std::string_view text, T& out) {
      out.*member = std::string(text);
      return true;
    });
  }
  Record& Field(std::string key, int64_t T::*member, bool required = false) {
    return Add(std::move(key), required, [member](std::string_view text, T& out) {
      return detail::ReadInt(text, out.*member);
    });
  }
  Record& Field(std::string key, double T::*member, bool required = false) {
    return Add(std::move(key), required, [member](std::string_view text, T& out) {
      return detail::ReadFloat(text, out.*member);
    });
  }

  Result<void> Decode(const Values& values, T& out) const {
    std::optional<Error> first;
    for (const Slot& s : slots_) {
      const auto it = values.find(s.key);
      if (it == values.end() || it->second.empty()) {
        if (s.required && !first) first = detail::Required(s.key);
        continue;
      }
      const std::string& text = it->second.front();
      if (text.empty()) continue;
      if (!s.read(text, out) && !first) first = detail::Invalid(s.key, text);
    }
    if (first) return std::unexpected(*first);
    return {};
  }

 private:
  struct Slot {
    std::string key;
    bool required;
    std::function<bool(std::string_view, T&)> read;
  };
  Record& Add(std::string key, bool required, std::function<bool(std::string_view, T&)> read) {
    slots_.push_back({std::move(key), required, std::move(read)});
    return *this;
  }
  std::vector<Slot> slots_;
};

}  // namespace zelk::pkg::form
