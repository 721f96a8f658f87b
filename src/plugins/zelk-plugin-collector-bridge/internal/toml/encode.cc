/*
 * Turns a described record into TOML text, recursing through nested values. Marshal follows
 * references down to the record and hands it to marshal, which makes an Encoder for each field it
 * writes; the Encoder picks a form by the value's kind and calls marshal again, with a longer
 * dotted name, for nested records. Text grows in buffers passed by reference, and a failure
 * travels up as a Result, so half-written buffers are dropped with it. WritesTables and
 * Encoder::Encode have to agree on what gets a header: the first picks the buffer, the second
 * fills it.
 */
#include "plugins/zelk-plugin-collector-bridge/internal/toml/encode.h"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/core.h>

#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/ast/ast.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/titlecase.h"

namespace zelk::plugins::bridge::toml {
namespace {

// The longest words here are five bytes, which is as far as SnakeCase looks ahead, so a longer one
// needs a change there too. The order is free, because SnakeCase takes the longest match.
constexpr std::array<std::string_view, 37> kInitialisms = {
    "API",   "ASCII", "CPU",  "CSRF", "CSS", "DNS",  "EOF", "GUID", "HTML", "HTTP",
    "HTTPS", "ID",    "IP",   "JSON", "LHS", "QPS",  "RAM", "RHS",  "RPC",  "SLA",
    "SMTP",  "SQL",   "SSH",  "TCP",  "TLS", "TTL",  "UDP", "UI",   "UID",  "UUID",
    "URI",   "URL",   "UTF8", "VM",   "XML", "XSRF", "XSS",
};

// Records written as tables; one that writes itself is a plain value.
bool IsTableType(const Type& t) { return t.kind == Kind::kRecord && t.marshal_toml == nullptr; }

// The type a list's elements are written as, past their references.
const Type& ElementBase(const Type& list) {
  // Works on types alone, so an empty list gives an answer too. Only one list level is peeled off:
  // for a list of lists of records the result is the inner list, not the record.
  const Type* e = &list.Elem();
  while (e->kind == Kind::kReference) e = &e->Elem();
  return *e;
}

// Whether the value is written as one or more tables (a header and its lines) rather than a
// key=value line.
bool WritesTables(Place v) {
  switch (v.type->kind) {
    case Kind::kRecord:
      return IsTableType(*v.type);
    case Kind::kMap:
      return true;
    case Kind::kList:
    case Kind::kArray:
      return IsTableType(ElementBase(*v.type));
    // An absent reference counts as plain. Encode then writes nothing for a field like that, so
    // the choice of buffer has no effect.
    case Kind::kReference: {
      void* target = v.type->target(v.ptr);
      return target != nullptr && WritesTables(Place{&v.type->Elem(), target});
    }
    default:
      return false;
  }
}

bool IsBareKey(std::string_view key) {
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// A key as it reads back: bare when it can be, else between double quotes (the reader keeps a
// quoted key's text as written, so only texts without quotes, backslashes and controls can be
// quoted).
Result<std::string> KeyText(std::string_view key) {
  if (IsBareKey(key)) return std::string(key);
  bool ok = true;
  ForEachRune(key, [&](char32_t r, size_t, std::string_view) {
    if (r == '"' || r == '\\' || r == kBadByte || !IsPrintRune(r)) ok = false;
  });
  // An empty key gets past this check and is written as a pair of quotes.
  if (!ok) return Failf("toml: marshal: key {} cannot be written", pkg::value::Quote(key));
  return "\"" + std::string(key) + "\"";
}

// Both parts must already be key text, as nothing is quoted here: outer and inner give
// outer.inner. An empty prefix adds no leading dot.
std::string FullName(std::string_view prefix, std::string_view key) {
  return prefix.empty() ? std::string(key) : std::string(prefix) + "." + std::string(key);
}

// Non-finite values are turned away before anything is appended. A float32 arrives widened to
// double, so its digits are those of the double: 0.1f gives 1.0000000149011612e-01.
Result<void> FloatText(std::string& buf, double f) {
  if (!std::isfinite(f)) {
    return Failf("toml: marshal: unsupported value: {}", pkg::value::FormatFloat(f, 'g', -1));
  }
  buf += pkg::value::FormatFloat(f, 'e', -1);
  return {};
}

bool IsOneOf(const std::string& name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Kind and type name must both match, so a named type over a string falls through to the error
// although its kind is kString. Nothing is appended on failure.
Result<void> encodeInterface(std::string& buf, const Any& v) {
  using K = Any::Kind;
  const std::string& type = v.type_name();
  if (v.kind() == K::kBool && type == "bool") {
    buf += v.AsBool() ? "true" : "false";
    return {};
  }
  if (v.kind() == K::kInt && IsOneOf(type, {"int", "int8", "int16", "int32", "int64"})) {
    buf += std::to_string(v.AsInt());
    return {};
  }
  if (v.kind() == K::kUint && IsOneOf(type, {"uint", "uint8", "uint16", "uint32", "uint64"})) {
    buf += std::to_string(v.AsUint());
    return {};
  }
  if (v.kind() == K::kFloat && IsOneOf(type, {"float32", "float64"})) {
    return FloatText(buf, v.AsFloat());
  }
  if (v.kind() == K::kString && type == "string") {
    buf += QuoteString(v.AsString());
    return {};
  }
  return Failf("toml: marshal: unable to detect a type of value `{}'", pkg::value::Sprint(v));
}

// Declared ahead because marshal and the Encoder's table methods call each other.
Result<void> marshal(std::string& buf, const std::string& prefix, Place record);

// Writes one named value into a buffer it does not own. The prefix, name and doc are held by
// reference as well, so the strings passed in must outlive the Encoder; the callers here keep it
// local, for a single Encode call.
class Encoder {
 public:
  Encoder(std::string& buf, const std::string& prefix, const std::string& name, bool in_array,
          const std::string& doc)
      : buf_(buf), prefix_(prefix), name_(name), in_array_(in_array), doc_(doc) {}

  Result<void> Encode(Place v) {
    const Type& t = *v.type;
    // Times and types that write themselves are settled before the switch, so a record with its
    // own marshal_toml never reaches Table.
    if (t.kind == Kind::kTime) {
      return Line(pkg::timefmt::FormatRFC3339Nano(TimeOf(v), pkg::timefmt::Zone::kUTC));
    }
    if (t.marshal_toml != nullptr) {
      Result<std::string> text = t.marshal_toml(v.ptr);
      if (!text) return Unexpected(text.error());
      // The returned text goes in verbatim, so the type supplies its own quotes.
      return Line(*text);
    }
    switch (t.kind) {
      case Kind::kBool:
        return Line(BoolOf(v) ? "true" : "false");
      case Kind::kInt:
      case Kind::kInt8:
      case Kind::kInt16:
      case Kind::kInt32:
      case Kind::kInt64:
        return Line(std::to_string(t.get_int(v.ptr)));
      case Kind::kUint8:
      case Kind::kUint16:
      case Kind::kUint32:
      case Kind::kUint64:
        return Line(std::to_string(t.get_uint(v.ptr)));
      case Kind::kFloat32:
      case Kind::kFloat64: {
        std::string text;
        if (auto r = FloatText(text, t.get_float(v.ptr)); !r) return r;
        return Line(text);
      }
      case Kind::kString:
        return Line(QuoteString(StringOf(v)));
      case Kind::kList:
      case Kind::kArray:
        return IsTableType(ElementBase(t)) ? TableArray(v) : List(v);
      case Kind::kInterface:
        return Interface(AnyOf(v));
      case Kind::kMap:
        return Map(v);
      case Kind::kReference: {
        void* target = t.target(v.ptr);
        if (target == nullptr) {
          // A field or map entry with an absent reference just loses its line. Inside a list,
          // skipping it would leave a gap such as [1,,3].
          if (in_array_)
            return Failf("toml: marshal: a list of `{}' holds an absent value", t.name);
          return {};
        }
        return Encode(Place{&t.Elem(), target});
      }
      case Kind::kRecord:
        return Table(v);
      case Kind::kTime:
        break;
    }
    return Failf("toml: marshal: unsupported type {}", KindName(t.kind));
  }

 private:
  // The prefix went through KeyText one level up, so only this name is converted; doing both would
  // quote the prefix twice.
  Result<std::string> Full() {
    Result<std::string> key = KeyText(name_);
    if (!key) return key;
    return FullName(prefix_, *key);
  }

  // The key part, the value, the doc part and the line end.
  Result<void> Line(std::string_view value) {
    if (!in_array_) {
      Result<std::string> key = KeyText(name_);
      if (!key) return Unexpected(key.error());
      buf_ += *key;
      buf_ += '=';
    }
    buf_ += value;
    if (!doc_.empty()) {
      buf_ += " # ";
      buf_ += doc_;
    }
    if (!in_array_) buf_ += '\n';
    return {};
  }

  // The elements are gathered in a local text, and Line then adds the key and the doc once for the
  // whole list. Inner lists take the same path with in_array_ set, so a nested list becomes
  // [[1,2],[3]] on one line.
  Result<void> List(Place v) {
    const Type& t = *v.type;
    std::string text = "[";
    const size_t n = t.size(v.ptr);
    // Elements get an empty doc, because a # between the brackets would turn the rest of the line
    // into a comment.
    const std::string no_doc;
    for (size_t i = 0; i < n; i++) {
      if (i > 0) text += ',';
      Encoder element(text, prefix_, name_, true, no_doc);
      if (auto r = element.Encode(Place{&t.Elem(), t.at(v.ptr, i)}); !r) return r;
    }
    text += ']';
    return Line(text);
  }

  Result<void> TableArray(Place v) {
    // Tested before the size, so even an empty list of records fails when it sits inside another
    // list.
    if (in_array_) return Failf("toml: marshal: a list of `{}' cannot be written", v.type->name);
    Result<std::string> full = Full();
    if (!full) return Unexpected(full.error());
    const Type& t = *v.type;
    const size_t n = t.size(v.ptr);
    // An empty list writes nothing, not even a header.
    for (size_t i = 0; i < n; i++) {
      Place e{&t.Elem(), t.at(v.ptr, i)};
      // References are followed here and not through Encode, which would write a [name] header for
      // the record instead of [[name]].
      while (e.type->kind == Kind::kReference) {
        void* target = e.type->target(e.ptr);
        if (target == nullptr) {
          return Failf("toml: marshal: `{}' holds an absent value in `{}'", t.name, *full);
        }
        e = Place{&e.type->Elem(), target};
      }
      buf_ += "[[";
      buf_ += *full;
      buf_ += "]]\n";
      if (auto r = marshal(buf_, *full, e); !r) return r;
    }
    return {};
  }

  Result<void> Interface(const Any& held) {
    if (held.IsNil()) {
      if (in_array_) return Fail("toml: marshal: a list holds an empty interface value");
      return {};
    }
    if (!in_array_) {
      Result<std::string> key = KeyText(name_);
      if (!key) return Unexpected(key.error());
      buf_ += *key;
      buf_ += '=';
    }
    // The key may already be in the buffer when this fails. For a list element, name_ is the name
    // of the list.
    if (auto r = encodeInterface(buf_, held); !r) {
      return Failf("name: {}, err: {}", name_, r.error().Text());
    }
    if (!in_array_) buf_ += '\n';
    return {};
  }

  Result<void> Map(Place v) {
    if (in_array_) return Failf("toml: marshal: a list of `{}' cannot be written", v.type->name);
    Result<std::string> full = Full();
    if (!full) return Unexpected(full.error());
    buf_ += '[';
    buf_ += *full;
    buf_ += "]\n";
    Result<void> result;
    const Type& elem = v.type->Elem();
    // The callback returns nothing, so entries after a failure are skipped by hand and the first
    // error is kept.
    v.type->for_each(v.ptr, [&](const std::string& key, const void* value) {
      if (!result) return;
      // The map's full name is the prefix of its entries: an entry a holding a record, in a map
      // servers, gets the header [servers.a].
      Encoder entry(buf_, *full, key, false, doc_);
      result = entry.Encode(Place{&elem, const_cast<void*>(value)});
    });
    return result;
  }

  // The doc takes a line of its own above the header. Records in lists do not come this way, since
  // TableArray calls marshal itself.
  Result<void> Table(Place v) {
    Result<std::string> full = Full();
    if (!full) return Unexpected(full.error());
    if (!doc_.empty()) {
      buf_ += "# ";
      buf_ += doc_;
      buf_ += '\n';
    }
    buf_ += '[';
    buf_ += *full;
    buf_ += "]\n";
    return marshal(buf_, *full, v);
  }

  std::string& buf_;
  const std::string& prefix_;
  const std::string& name_;
  // True for an element of an inline list, which has no key or line end of its own and cannot be a
  // map or a list of records.
  bool in_array_;
  const std::string& doc_;
};

// In TOML a key=value line belongs to the nearest header above it, so the plain lines of a record
// must precede its first nested table. Two buffers ensure that while keeping the declared order
// within each: a table a declared before a number b comes out as b, then [a]. `buf` is touched
// only once all fields have succeeded.
Result<void> marshal(std::string& buf, const std::string& prefix, Place record) {
  std::string plain;
  std::string tables;
  for (const FieldInfo& f : record.type->fields) {
    if (!f.exported || f.tag_name == "-") continue;
    const std::string name = f.tag_name.empty() ? SnakeCase(f.name) : f.tag_name;
    Place v = FieldPlace(record, f);
    if (f.tag_options == "omitempty" && IsZero(v)) continue;
    Encoder e(WritesTables(v) ? tables : plain, prefix, name, false, f.doc);
    if (auto r = e.Encode(v); !r) return r;
  }
  buf += plain;
  buf += tables;
  return {};
}

}  // namespace

Result<std::string> Marshal(Place v) {
  // Taken before references are followed, so that errors name the type the caller passed.
  const std::string type_name = v.type->name;
  if (v.ptr == nullptr) return Failf("toml: marshal: cannot write an absent `*{}'", type_name);
  while (v.type->kind == Kind::kReference) {
    void* target = v.type->target(v.ptr);
    if (target == nullptr) return Failf("toml: marshal: cannot write an absent `{}'", type_name);
    v = Place{&v.type->Elem(), target};
  }
  if (v.type->kind != Kind::kRecord) {
    return Failf("toml: marshal: only records can be written, not `{}'", type_name);
  }
  std::string buf;
  // The empty prefix is a temporary string that lives until this call returns, which is as long as
  // the encoders refer to it.
  if (auto r = marshal(buf, "", v); !r) return Unexpected(r.error());
  return buf;
}

std::string SnakeCase(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  size_t skip_to = 0;  // past an initialism
  ForEachRune(name, [&](char32_t r, size_t at, std::string_view bytes) {
    if (at < skip_to) return;
    if (r == kBadByte) {
      out += bytes;
      return;
    }
    if (IsUpperRune(r)) {
      if (at > 0) out += '_';
      std::string_view initialism;
      for (std::string_view word : kInitialisms) {
        // The longest match wins, even where it cuts into the next word: HTTPServer matches HTTPS,
        // not HTTP, and gives httpserver.
        if (word.size() > initialism.size() && name.substr(at, 5).starts_with(word)) {
          initialism = word;
        }
      }
      if (!initialism.empty()) {
        // The range test lets the 8 of UTF8 through unchanged.
        for (char c : initialism) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        skip_to = at + initialism.size();
        return;
      }
    }
    AppendRune(out, LowerRune(r));
  });
  return out;
}

// The order of the branches matters. Quotes and backslashes are printable, so they must be caught
// before the IsPrintRune branch copies them unescaped, and bad bytes are told apart first, so a
// genuine U+FFFD in the text is copied as it is.
std::string QuoteString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  ForEachRune(text, [&](char32_t r, size_t, std::string_view bytes) {
    if (r == kBadByte) {
      out += "\\ufffd";
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out += bytes;
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r < 0x10000) {
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<uint32_t>(r));
    }
  });
  out += '"';
  return out;
}

}  // namespace zelk::plugins::bridge::toml
