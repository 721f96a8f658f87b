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
#include "testing/nuvalto/metric_view.h"

namespace convert = zelk::plugins::nuvalto::convert;
namespace client = zelk::plugins::nuvalto::client;

namespace {

using zelk::testing::nuvalto::FakeElement;
using zelk::testing::nuvalto::FakeMetric;

bool Only(std::string_view s, std::string_view extra) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == ':' || c == '_' || c == '-' || extra.find(c) != extra.npos;
    if (!ok) return false;
  }
  return true;
}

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
  // A static and a dynamic element and a tag, all of the input's text.
  auto metric = [text](convert::Datum d) {
    const std::string t(text);
    return std::make_unique<FakeMetric>(
        std::vector<FakeElement>{FakeElement("", t, false), FakeElement(t, t, true)}, std::move(d),
        zelk::pkg::timefmt::TimePoint{}, convert::TagMap{{t, t}}, "u");
  };
  const auto as_text = metric(std::string(text));
  const auto as_bytes = metric(convert::Bytes(data, data + size));
  const convert::Metric* metrics[] = {as_text.get(), as_bytes.get()};
  for (auto& [t, batch] : convert::ToTimeBatches(metrics, "host.", 60, 60)) {
    auto body = client::MarshalBatch(batch);
    ZELK_FUZZ_CHECK(body.has_value(), "every batch's body can be written");
  }
  return 0;
}
