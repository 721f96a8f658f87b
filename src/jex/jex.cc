#include "jex/jex.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <utility>

namespace zelk::jex {
namespace {

// glibc builds C.UTF-8 in, so this needs no locale files on the host. Made once, never freed.
locale_t Utf8Locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return locale;
}

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at `text[*i]` and advances `*i`; an invalid sequence yields U+FFFD and
// consumes one byte.
char32_t Decode(std::string_view text, size_t* i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t lead = byte(*i);
  size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++*i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++*i;
    return kReplacement;
  }
  if (*i + length > text.size()) {
    ++*i;
    return kReplacement;
  }
  for (size_t k = 1; k < length; ++k) {
    const uint8_t next = byte(*i + k);
    if ((next & 0xC0) != 0x80) {
      ++*i;
      return kReplacement;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++*i;
    return kReplacement;
  }
  *i += length;
  return cp;
}

void Encode(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class jexHeader final : public JexHeader {
 public:
  jexHeader(std::string name, std::vector<std::string> values)
      : name(std::move(name)), value(std::move(values)) {}

  std::string GetHeaderName() const override { return ToLower(name); }
  void SetHeaderName(std::string_view new_name) override { name = ToLower(new_name); }
  std::vector<std::string> GetHeaderValues() const override { return value; }
  void SetHeaderValues(std::vector<std::string> values) override { value = std::move(values); }
  void AppendValue(std::string v) override { value.insert(value.begin(), std::move(v)); }

  Result<std::string> GetWinningValue() const override {
    if (value.empty()) return Fail("header values empty");
    return value.front();
  }

  Result<std::string> GetValue() const override {
    if (value.empty()) return Fail("header values empty");
    if (value.size() > 1) return Fail("header has multiple values");
    return value.front();
  }

  // The stored name as it is, for the exact comparisons of the list.
  const std::string& StoredName() const { return name; }

 private:
  std::string name;
  std::vector<std::string> value;
};

// The stored name of any header: ours without a copy, a caller's own implementation through its
// operation table.
std::string StoredName(const JexHeader& header) {
  if (const auto* own = dynamic_cast<const jexHeader*>(&header)) return own->StoredName();
  return header.GetHeaderName();
}

class jexHeaders final : public JexHeaders {
 public:
  void Append(std::shared_ptr<JexHeader> header) override {
    const std::string name = StoredName(*header);
    for (const auto& present : headersList) {
      if (StoredName(*present) == name) {
        std::vector<std::string> merged = header->GetHeaderValues();
        std::vector<std::string> previous = present->GetHeaderValues();
        merged.insert(merged.end(), std::make_move_iterator(previous.begin()),
                      std::make_move_iterator(previous.end()));
        present->SetHeaderValues(std::move(merged));
        return;
      }
    }
    headersList.push_front(std::move(header));
  }

  void AppendValue(std::string_view name, std::string v) override {
    std::vector<std::string> values;
    values.push_back(std::move(v));
    AppendValues(ToLower(name), std::move(values));
  }

  void AppendValues(std::string_view name, std::vector<std::string> values) override {
    Append(NewHeader(name, std::move(values)));
  }

  void Set(std::shared_ptr<JexHeader> header) override {
    Delete(StoredName(*header));
    Append(std::move(header));
  }

  void Delete(std::string_view name) override {
    for (auto it = headersList.begin(); it != headersList.end(); ++it) {
      if (StoredName(**it) == name) {
        headersList.erase(it);
        return;
      }
    }
  }

  Result<std::shared_ptr<JexHeader>> Get(std::string_view name) const override {
    const std::string lower = ToLower(name);
    for (const auto& header : headersList) {
      if (StoredName(*header) == lower) return header;
    }
    return Failf("can't get header value: {}", name);
  }

  Result<std::string> GetValue(std::string_view name) const override {
    auto header = Get(name);
    if (!header) return Fail(header.error());
    return (*header)->GetValue();
  }

  Result<std::shared_ptr<JexHeaders>> GetSubTree(std::string_view prefix) const override {
    auto tree = std::make_shared<jexHeaders>();
    for (const auto& header : headersList) {
      const std::string name = StoredName(*header);
      const std::string_view view(name);
      if (view == prefix ||
          (view.size() > prefix.size() && view.starts_with(prefix) && view[prefix.size()] == '-')) {
        tree->headersList.push_front(header);
      }
    }
    if (tree->headersList.empty()) return Failf("subtree not found for prefix: {}", prefix);
    return tree;
  }

  std::vector<std::shared_ptr<JexHeader>> GetAllHeaders() const override {
    return {headersList.begin(), headersList.end()};
  }

  std::map<std::string, std::vector<std::string>> GetAllHeadersAsMap() const override {
    std::map<std::string, std::vector<std::string>> table;
    for (const auto& header : headersList) {
      table.emplace(header->GetHeaderName(), header->GetHeaderValues());
    }
    return table;
  }

 private:
  std::list<std::shared_ptr<JexHeader>> headersList;
};

}  // namespace

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    return out;
  }
  const locale_t locale = Utf8Locale();
  for (size_t i = 0; i < text.size();) {
    char32_t cp = Decode(text, &i);
    if (locale != locale_t{}) {
      cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale));
    } else if (cp >= 'A' && cp <= 'Z') {
      cp += 32;
    }
    Encode(cp, &out);
  }
  return out;
}

std::shared_ptr<JexHeaders> NewEmptyHeaders() { return std::make_shared<jexHeaders>(); }

std::shared_ptr<JexHeader> NewHeader(std::string_view name, std::vector<std::string> values) {
  return std::make_shared<jexHeader>(ToLower(name), std::move(values));
}

JexMessage NewJexMessage(std::shared_ptr<JexHeaders> headers, std::string message) {
  return JexMessage{std::move(headers), std::move(message)};
}

}  // namespace zelk::jex
