// The bridge's TOML reader and writer: the parser, decoding into a map of dynamic values and into
// a settings record, and the parser's debug printers. Whatever a record takes from a document, the
// writer must write as a document that decodes into the same record.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <tuple>
#include <vector>

#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/encode.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parse.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parser.h"
#include "testing/fuzz/fuzz_support.h"

namespace toml = zelk::plugins::bridge::toml;

namespace fuzzrecord {

using toml::Any;
using toml::Record;
using toml::Tag;
using toml::Type;

// Equality for dynamic values, used by the record comparisons below. The type name is compared as
// well as the printed form, so if an integer 1 and a float 1 print alike they still differ.
bool SameAny(const Any& a, const Any& b) {
  return a.type_name() == b.type_name() &&
         zelk::pkg::value::SprintSharp(a) == zelk::pkg::value::SprintSharp(b);
}

struct Server {
  std::string host;
  uint16_t port = 0;
  std::vector<std::string> tags;
  // The defaulted comparison picks up new members by itself, but the Field list in TomlType does
  // not. A member missing there is not part of the described record, so the round trip would not
  // exercise it.
  bool operator==(const Server&) const = default;
};
// The Tag<Server> parameter lets an unqualified call find this overload by argument-dependent
// lookup in this namespace. The description is built on the first call and shared afterwards.
const Type& TomlType(Tag<Server>) {
  static const Type& t = Record<Server>("fuzz.Server")
                             .Field("Host", &Server::host)
                             .Field("Port", &Server::port)
                             .Field("Tags", &Server::tags)
                             .Done();
  return t;
}

struct Common {
  std::string address;
  double timeout = 0;
  bool operator==(const Common&) const = default;
};
const Type& TomlType(Tag<Common>) {
  static const Type& t = Record<Common>("fuzz.Common")
                             .Field("Address", &Common::address)
                             .Field("Timeout", &Common::timeout)
                             .Done();
  return t;
}

// A settings record of every kind the reader fills and the writer writes back.
struct Settings {
  Common common;
  int8_t i8 = 0;
  int count = 0;
  int64_t i64 = 0;
  uint16_t u16 = 0;
  uint64_t u64 = 0;
  float f32 = 0;
  double f64 = 0;
  bool on = false;
  std::string name;
  // Set explicitly, so a document that gives no time leaves a known value that must survive the
  // round trip too.
  toml::TimePoint when = zelk::pkg::timefmt::kZeroTime;
  std::vector<int64_t> ids;
  std::vector<std::string> names;
  std::vector<std::vector<double>> grid;
  std::map<std::string, std::string> labels;
  std::map<std::string, Server> by_name;
  Server server;
  // An empty optional differs from a Server holding only defaults, so the round trip has to keep
  // whether the record was present at all.
  std::optional<Server> backup;
  std::vector<Server> servers;
  std::vector<std::optional<Server>> spares;
  Any any;
  std::vector<Any> anys;

  // Written by hand because the dynamic values go through SameAny. A new member must be added to
  // the tie below, or its loss in a round trip goes unnoticed.
  bool operator==(const Settings& o) const {
    auto plain = [](const Settings& s) {
      // std::tie holds references, so nothing is copied; they stay valid because the lambda takes
      // its argument by reference.
      return std::tie(s.common, s.i8, s.count, s.i64, s.u16, s.u64, s.f32, s.f64, s.on, s.name,
                      s.when, s.ids, s.names, s.grid, s.labels, s.by_name, s.server, s.backup,
                      s.servers, s.spares);
    };
    // The sizes are compared before the loop, which indexes both lists up to this one's size:
    // lists of 3 and 2 elements end here instead of reading past the shorter one.
    if (plain(*this) != plain(o) || !SameAny(any, o.any) || anys.size() != o.anys.size()) {
      return false;
    }
    for (size_t i = 0; i < anys.size(); i++) {
      if (!SameAny(anys[i], o.anys[i])) return false;
    }
    return true;
  }
};
const Type& TomlType(Tag<Settings>) {
  static const Type& t = Record<Settings>("fuzz.Settings")
                             .Embed(&Settings::common)
                             .Field("I8", &Settings::i8)
                             .Field("Count", &Settings::count, {.doc = "how many"})
                             .Field("I64", &Settings::i64)
                             .Field("U16", &Settings::u16)
                             .Field("U64", &Settings::u64)
                             .Field("F32", &Settings::f32)
                             .Field("F64", &Settings::f64)
                             .Field("On", &Settings::on)
                             .Field("Name", &Settings::name, {.toml = "name"})
                             .Field("When", &Settings::when)
                             .Field("IDs", &Settings::ids)
                             .Field("Names", &Settings::names)
                             .Field("Grid", &Settings::grid)
                             .Field("Labels", &Settings::labels)
                             .Field("ByName", &Settings::by_name)
                             .Field("Server", &Settings::server, {.doc = "the main one"})
                             .Field("Backup", &Settings::backup)
                             .Field("Servers", &Settings::servers)
                             .Field("Spares", &Settings::spares)
                             .Field("Any", &Settings::any)
                             .Field("Anys", &Settings::anys)
                             .Done();
  return t;
}

// The pairs of a document's root, as the v2 bridge's settings arrive. An entry that holds nothing
// (from an empty array) has no written form and is not written.
struct Values {
  std::map<std::string, Any> values;
  // Compares only the entries that hold something, so {a: 1, b: nil} equals {a: 1}: each side
  // reduces to the single pair a. The maps iterate in key order, which makes comparing the reduced
  // lists position by position valid.
  bool operator==(const Values& o) const {
    auto held = [](const std::map<std::string, Any>& m) {
      std::vector<std::pair<std::string, const Any*>> out;
      for (const auto& [k, v] : m) {
        // Stores pointers into the operands' maps, which outlive the comparison, so the values are
        // not copied.
        if (!v.IsNil()) out.emplace_back(k, &v);
      }
      return out;
    };
    auto a = held(values), b = held(o.values);
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
      if (a[i].first != b[i].first || !SameAny(*a[i].second, *b[i].second)) return false;
    }
    return true;
  }
};
// Gives the map a key of its own when the record is written. Input pairs are decoded straight into
// the map, but ReadsBack writes and reads the whole record, with the pairs one level down under
// Values.
const Type& TomlType(Tag<Values>) {
  static const Type& t = Record<Values>("fuzz.Values").Field("Values", &Values::values).Done();
  return t;
}

}  // namespace fuzzrecord

namespace {

// A stream buffer without a put area, so output arrives through these two overrides and is
// dropped.
class DiscardBuf : public std::streambuf {
 protected:
  // Must not return eof, even when handed eof, because the stream would take that as a failed
  // write and set its error state, and later output would be skipped.
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  // Reports all n characters as taken; a smaller count would also mark the stream as failed.
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

// What the writer makes of `v` decodes into a new value equal to `v`.
template <typename T>
void ReadsBack(const T& v) {
  zelk::Result<std::string> text = toml::Marshal(v);
  if (!text) return;  // values with no TOML form are refused, not written
  T back;
  zelk::Result<void> r = toml::Unmarshal(*text, &back);
  // Prints the error and the written document before the check, whose own message is fixed and
  // shows neither.
  if (!r) std::fprintf(stderr, "%s\n---\n%s\n", r.error().Text().c_str(), text->c_str());
  ZELK_FUZZ_CHECK(r.has_value(), "a written record decodes");
  ZELK_FUZZ_CHECK(back == v, "a written record decodes into the same record");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);

  auto root = toml::Parse(text);

  fuzzrecord::Values values;
  // Decodes into the map itself rather than the record, so any root key is accepted as an entry.
  if (toml::Unmarshal(text, &values.values).has_value()) ReadsBack(values);

  fuzzrecord::Settings settings;
  auto decoded = toml::Unmarshal(text, &settings);
  // Runs only after a successful decode, since a failed one may leave the record partly filled.
  if (decoded) ReadsBack(settings);
  // Holds in one direction only: a text may parse and still not decode, as when a value does not
  // suit its field, but a decode that succeeds on a text Parse rejects is a failure.
  ZELK_FUZZ_CHECK(root.has_value() || !decoded.has_value(), "what does not parse does not decode");

  // The printers, as zelk-test-toml runs them.
  toml::tomlParser p(text);
  if (!p.Parse()) {
    // Declared before the stream that points to it, so it is destroyed after that stream.
    DiscardBuf buf;
    std::ostream out(&buf);
    p.tokens().Print(out);
    p.PrintSyntaxTree(out);
    p.Highlighter(out);
  }
  return 0;
}
