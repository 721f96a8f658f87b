// The JSON reader and writer: every reading mode of Parse, the plain reader, the number helpers,
// and the round trip through the writer. Whatever a reader accepts, the writer must write as JSON
// that the reader takes back, and writing what was read back must give the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"
#include "testing/fuzz/fuzz_support.h"

namespace json = zelk::pkg::json;

namespace {

void RoundTrip(const nlohmann::json& v, json::Numbers numbers) {
  auto text = json::Marshal(v);
  ZELK_FUZZ_CHECK(text.has_value(), "a value read from JSON can be written");
  auto again = json::Parse(*text, {.numbers = numbers});
  ZELK_FUZZ_CHECK(again.has_value(), "written JSON reads back in the same mode");
  auto raw = json::Parse(*text, {.numbers = json::Numbers::kRaw});
  ZELK_FUZZ_CHECK(raw.has_value(), "written JSON reads back with raw numbers");
  auto rewritten = json::Marshal(*raw);
  ZELK_FUZZ_CHECK(rewritten.has_value() && *rewritten == *text,
                  "written JSON read with raw numbers writes the same text");
  auto indented = json::MarshalIndent(v);
  ZELK_FUZZ_CHECK(indented.has_value(), "a value that writes compactly writes indented");
  auto from_indented = json::Parse(*indented, {.numbers = json::Numbers::kRaw});
  ZELK_FUZZ_CHECK(from_indented.has_value(), "indented JSON reads back");
  auto compact = json::Marshal(*from_indented);
  ZELK_FUZZ_CHECK(compact.has_value() && *compact == *text,
                  "indented JSON holds the same value as the compact form");
  if (numbers == json::Numbers::kRaw) {
    (void)json::ToNativeNumbers(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);

  for (json::Numbers numbers :
       {json::Numbers::kNative, json::Numbers::kFloat64, json::Numbers::kRaw}) {
    for (bool first : {false, true}) {
      auto v = json::Parse(text, {.numbers = numbers, .first_value_only = first});
      if (v) RoundTrip(*v, numbers);
    }
  }
  (void)json::ParseObject(text, {.numbers = json::Numbers::kRaw});
  if (auto plain = json::ParsePlain(text)) (void)json::Marshal(*plain);

  // The number helpers see texts of any shape.
  (void)json::ClassifyNumber(text);
  int64_t i;
  uint64_t u;
  double d;
  float f;
  (void)json::ParseInt64(text, i);
  (void)json::ParseUint64(text, u);
  (void)json::ParseFloat64(text, d);
  (void)json::ParseFloat32(text, f);
  if (json::IsNumberLiteral(text)) {
    auto raw = json::Parse(text, {.numbers = json::Numbers::kRaw});
    ZELK_FUZZ_CHECK(raw.has_value() && json::RawNumberText(*raw) == text,
                    "a number literal reads as a raw number with its own digits");
  }
  return 0;
}
