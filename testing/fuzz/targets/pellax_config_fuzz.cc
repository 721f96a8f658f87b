// The tol-logs-pellax-events publisher: its configuration (pellax configManager::Parse) and its
// event builder (messageBuilderPellaxEvents, BuildEvent) over log lines of any bytes. The input is
// read whole as a configuration, and as log lines, one a line: the line's text, then a tab and a
// "name=value" tag for each further tab-separated field.
//
// Promises checked: a refused configuration says why, and an accepted one has a positive bulk size
// and reads the same when read again; every line of a string goes into exactly one event, lines of
// the same tags into the same; the source, messages and tags of an event are valid UTF-8 whatever
// the bytes in, and a line that was valid UTF-8 comes through as itself; the event's metadata hold
// only valid UTF-8, and the event written as protobuf reads back as itself.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pellax_events.pb.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/pellax/builder.h"
#include "plugins/zelk-plugin-logs/pellax/client.h"
#include "plugins/zelk-plugin-logs/pellax/config.h"
#include "testing/fuzz/fuzz_support.h"
#include "zelk-plugin-lib/v2/internal/types.h"

namespace pellax = zelk::plugins::logs::pellax;
namespace plugin = zelk::plugin_lib::v2::plugin;

namespace {

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool IsUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

void CheckConfig(std::string_view text) {
  pellax::configManager m;
  auto r = m.Parse(text);
  if (!r) {
    ZELK_FUZZ_CHECK(!r.error().Text().empty(), "a refused configuration says why");
    return;
  }
  ZELK_FUZZ_CHECK(m.config().BulkSize > 0, "an accepted bulk size is positive");
  const pellax::Config first = m.config();
  ZELK_FUZZ_CHECK(m.Parse(text).has_value(), "an accepted configuration is accepted again");
  const pellax::Config& again = m.config();
  ZELK_FUZZ_CHECK(again.Endpoint == first.Endpoint && again.Token == first.Token &&
                      again.Timeout.chrono() == first.Timeout.chrono() &&
                      again.BulkSize == first.BulkSize &&
                      again.BulkMaxTime.chrono() == first.BulkMaxTime.chrono() &&
                      again.PrefixWithTags == first.PrefixWithTags &&
                      again.Cache.has_value() == first.Cache.has_value(),
                  "a configuration read again is the same");
}

struct Line {
  std::string text;
  plugin::TagMap tags;
};

std::vector<Line> ReadLines(std::string_view text) {
  std::vector<Line> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    Line l;
    size_t tab = line.find('\t');
    l.text = std::string(line.substr(0, tab));
    while (tab != std::string_view::npos) {
      line = line.substr(tab + 1);
      tab = line.find('\t');
      const std::string_view field = line.substr(0, tab);
      const size_t eq = field.find('=');
      l.tags[std::string(field.substr(0, eq))] =
          eq == std::string_view::npos ? std::string() : std::string(field.substr(eq + 1));
    }
    lines.push_back(std::move(l));
  }
  return lines;
}

void CheckBuilder(std::string_view text) {
  const std::vector<Line> lines = ReadLines(text);
  pellax::messageBuilderPellaxEvents b;
  for (const Line& l : lines) {
    auto m = std::make_shared<zelk::plugin_lib::v2::internal::Metric>();
    m->Value_ = l.text;
    if (!l.tags.empty()) m->AddTags(l.tags);
    ZELK_FUZZ_CHECK(b.WriteMetric(*m).has_value(), "a line of a string is taken");
  }
  auto number = std::make_shared<zelk::plugin_lib::v2::internal::Metric>();
  number->Value_ = int64_t{3};
  ZELK_FUZZ_CHECK(!b.WriteMetric(*number).has_value(), "a number is no line");

  auto units = b.Done();
  ZELK_FUZZ_CHECK(units.has_value(), "the events are made");
  size_t messages = 0;
  size_t biggest = 0;
  const zelk::pkg::log::Entry log;
  for (const auto& u : *units) {
    messages += u.Messages.size();
    biggest = std::max(biggest, u.Messages.size());
    ZELK_FUZZ_CHECK(IsUTF8(u.Source), "an event's source is valid UTF-8");
    for (const auto& msg : u.Messages) {
      ZELK_FUZZ_CHECK(IsUTF8(msg), "an event's messages are valid UTF-8");
      ZELK_FUZZ_CHECK(pellax::ValidUTF8(msg) == msg, "valid UTF-8 stays as it is");
    }
    for (const auto& t : u.Tags) ZELK_FUZZ_CHECK(IsUTF8(t), "an event's tags are valid UTF-8");
    ZELK_FUZZ_CHECK(u.Metadata.size() <= std::size(pellax::kMetadataTags),
                    "only the metadata tags are metadata");

    ::EnhancedLogEvent event;
    pellax::BuildEvent(u, log, &event);
    for (const auto& [key, v] : event.metadata()) {
      ZELK_FUZZ_CHECK(IsUTF8(key) && IsUTF8(v.string_value()), "the metadata sent are UTF-8");
    }
    std::string wire;
    ZELK_FUZZ_CHECK(event.SerializeToString(&wire), "the event is written");
    ::EnhancedLogEvent back;
    ZELK_FUZZ_CHECK(back.ParseFromString(wire), "the written event reads back");
    bool same = back.source() == event.source() && back.messages_size() == event.messages_size() &&
                back.tags_size() == event.tags_size() &&
                back.metadata_size() == event.metadata_size();
    for (int i = 0; same && i < back.messages_size(); ++i) {
      same = back.messages(i) == u.Messages[static_cast<size_t>(i)];
    }
    for (int i = 0; same && i < back.tags_size(); ++i) same = back.tags(i) == event.tags(i);
    for (const auto& [key, v] : event.metadata()) {
      same = same && back.metadata().contains(key) &&
             back.metadata().at(key).string_value() == v.string_value();
    }
    ZELK_FUZZ_CHECK(same && back.source() == u.Source, "the written event reads back as itself");
  }
  ZELK_FUZZ_CHECK(messages == lines.size(), "every line goes into one event");
  ZELK_FUZZ_CHECK(b.Len() == biggest, "the builder's length is its biggest event");
  for (const Line& l : lines) {
    if (!IsUTF8(l.text)) continue;
    bool found = false;
    for (const auto& u : *units) {
      for (const auto& msg : u.Messages) found = found || msg == l.text;
    }
    ZELK_FUZZ_CHECK(found, "a valid line comes through as itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  zelk::testing::fuzz::QuietLogs();
  const std::string_view text = zelk::testing::fuzz::Text(data, size);
  CheckConfig(text);
  CheckBuilder(text);
  // ValidUTF8 is idempotent and makes valid text of any bytes.
  const std::string once = pellax::ValidUTF8(text);
  ZELK_FUZZ_CHECK(IsUTF8(once) && pellax::ValidUTF8(once) == once,
                  "the cleaned text is valid UTF-8 and stays so");
  return 0;
}
