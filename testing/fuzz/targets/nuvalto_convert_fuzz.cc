// The metrics-service publisher's conversion of outside texts: a metric's text value read as an
// integer or a float, names and tags cleaned, and a metric's bytes read as a JSON document. An
// integer's decimal text reads back as itself; a float's shortest decimal and hexadecimal texts
// read back as the same float; cleaned texts hold only their rule's characters, within their
// lengths, and clean to themselves; whatever a document or a text becomes, the request body of
// its batch can be written (no NaN or infinity reaches it).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "plugins/zelk-plugin-publisher-nuvalto/client/measurements.h"
#include "plugins/zelk-plugin-publisher-nuvalto/convert/convert.h"
#include "plugins/zelk-plugin-publisher-nuvalto/convert/rules.h"
#include "testing/fuzz/fuzz_support.h"

namespace convert = zelk::plugins::nuvalto::convert;
namespace client = zelk::plugins::nuvalto::client;

namespace {

bool Only(std::string_view s, std::string_view extra) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == ':' || c == '_' || c == '-' || extra.find(c) != extra.npos;
    if (!ok) return false;
  }
  return true;
}

class Element final : public convert::NamespaceElement {
 public:
  Element(std::string_view name, std::string_view value, bool dynamic)
      : name_(name), value_(value), dynamic_(dynamic) {}
  std::string_view Description() const override { return {}; }
  bool IsDynamic() const override { return dynamic_; }
  std::string_view Name() const override { return name_; }
  std::string_view Value() const override { return value_; }

 private:
  std::string_view name_, value_;
  bool dynamic_;
};

class TextMetric final : public convert::Metric {
 public:
  TextMetric(std::string_view text, convert::Datum data)
      : static_("", text, false), dynamic_(text, text, true), data_(std::move(data)) {
    tags_.emplace(std::string(text), std::string(text));
  }
  convert::Datum Data() const override { return data_; }
  std::string_view Description() const override { return {}; }
  std::span<const convert::NamespaceElement* const> NamespaceElements() const override {
    return view_;
  }
  const convert::TagMap* Tags() const override { return &tags_; }
  zelk::pkg::timefmt::TimePoint Timestamp() const override { return {}; }
  std::string_view Unit() const override { return "u"; }

 private:
  Element static_, dynamic_;
  const convert::NamespaceElement* view_[2] = {&static_, &dynamic_};
  convert::Datum data_;
  convert::TagMap tags_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);

  if (auto i = convert::ParseInteger(text)) {
    ZELK_FUZZ_CHECK(convert::ParseInteger(fmt::format("{}", *i)) == *i,
                    "an integer's text reads back");
  }
  if (auto f = convert::ParseFloat(text); f && std::isfinite(*f)) {
    auto dec = convert::ParseFloat(fmt::format("{}", *f));
    ZELK_FUZZ_CHECK(dec && *dec == *f && std::signbit(*dec) == std::signbit(*f),
                    "a float's shortest text reads back");
    auto hex = convert::ParseFloat(fmt::format("{:a}", *f));
    ZELK_FUZZ_CHECK(hex && *hex == *f, "a float's hexadecimal text reads back");
  }

  const std::string name = convert::CleanName(text);
  ZELK_FUZZ_CHECK(Only(name, "") && name.size() <= text.size(), "a name keeps its rule");
  ZELK_FUZZ_CHECK(convert::CleanName(name) == name, "a clean name stays");
  const std::string tag = convert::CleanTagName(text);
  ZELK_FUZZ_CHECK(Only(tag, "") && tag.size() <= convert::kMaxTagNameBytes,
                  "a tag name keeps its rule");
  const std::string value = convert::CleanTagValue(text);
  ZELK_FUZZ_CHECK(Only(value, "/\\ ") && value.size() <= convert::kMaxTagValueBytes,
                  "a tag value keeps its rule");
  ZELK_FUZZ_CHECK(convert::CleanTagValue(value) == value, "a clean tag value stays");

  const client::TagList tags = {{"k", "v"}};
  if (auto ms = convert::parseJSONData(text, "p.", "n", tags, {})) {
    ZELK_FUZZ_CHECK(!ms->empty() && ms->back().Name == "p.n", "the base measurement comes last");
    for (size_t i = 0; i + 1 < ms->size(); i++) {
      ZELK_FUZZ_CHECK((*ms)[i].Name.starts_with("p.n."), "extras are named after the base");
    }
  }

  // Both as a text value and as a document, through the whole conversion to the body.
  TextMetric as_text(text, std::string(text));
  TextMetric as_bytes(text, convert::Bytes(data, data + size));
  const convert::Metric* metrics[] = {&as_text, &as_bytes};
  for (auto& [t, batch] : convert::ToTimeBatches(metrics, "host.", 60, 60)) {
    auto body = client::MarshalBatch(batch);
    ZELK_FUZZ_CHECK(body.has_value(), "every batch's body can be written");
  }
  return 0;
}
