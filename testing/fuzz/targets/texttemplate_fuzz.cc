// Configuration-record templates: the parser and the renderer over the data records are rendered
// with. Every error names the template, and a text without "{{" renders as itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pkg/texttemplate/texttemplate.h"
#include "pkg/value/value.h"
#include "testing/fuzz/fuzz_support.h"

namespace texttemplate = zelk::pkg::texttemplate;
namespace value = zelk::pkg::value;

namespace {

// Builds the nested value on the first call and returns the same const object on later calls, so
// inputs run in one process render over identical data without rebuilding it.
const value::Value& Data() {
  static const value::Value data = [] {
    value::Record tokens{"config.tokens", {{"KETKEN", "t"}, {"JWT", "j"}}};
    value::Record certs{"credentials.CertificateData",
                        {{"CaPublic", "a"}, {"ClientPublic", "b"}, {"ClientPrivate", "c"}},
                        true};
    value::Record auth{"config.holtcAuth",
                       {{"Endpoint", "127.0.0.1:1"}, {"Certs", value::Value(certs)}}};
    // The map pairs an integer with a list that mixes a double and a string, so templates can
    // reach values of differing kinds below one key.
    value::Map m{{"k", 1}, {"l", value::Value(value::List{1.5, "x"})}};
    return value::Value(value::Record{"config.configTemplate",
                                      {{"Token", value::Value(tokens)},
                                       {"HOLTClient", value::Value(auth)},
                                       {"M", value::Value(m)}}});
  }();
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  // Has to agree with the name given to Parse below: renaming the template in one place alone
  // makes both prefix checks fail on the first error.
  constexpr std::string_view kPrefix = "template: holtc-inject:";

  auto t = texttemplate::Parse("holtc-inject", text);
  if (!t) {
    ZELK_FUZZ_CHECK(t.error().Text().starts_with(kPrefix), "parse errors name the template");
    return 0;
  }
  auto out = t->Execute(Data());
  if (!out) {
    ZELK_FUZZ_CHECK(out.error().Text().starts_with(kPrefix), "execution errors name the template");
    return 0;
  }
  // Only the opening braces count as an action here, so "a}}b" must come out as "a}}b", byte for
  // byte.
  if (text.find("{{") == std::string_view::npos) {
    ZELK_FUZZ_CHECK(*out == text, "a text without actions renders as itself");
  }
  return 0;
}
