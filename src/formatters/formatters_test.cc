/*
 * Compares the whole output of the text, key=value and JSON layouts with expected strings for
 * fixed records, then checks which layout ChooseLayout picks for given settings. The records come
 * from MakeRecord, which fixes time, function, file and line, and the zone is UTC, so the results
 * depend on neither the clock nor the machine. Small helpers rebuild the padding and colour
 * sequences, so the expected strings do not rest on the code under test. The redaction test runs
 * each layout at a range of levels against one record full of secrets.
 */
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "formatters/log_setup.h"
#include "formatters/text_formatter.h"
#include "formatters/wrapped_formatters.h"

namespace zelk::formatters {
namespace {

using namespace std::chrono_literals;
using pkg::log::Fields;
using pkg::log::Level;
using pkg::log::Record;
using pkg::timefmt::Zone;
namespace v = pkg::value;

constexpr char kEsc = '\x1b';

// The time carries nanoseconds on purpose: TextFormatter prints whole seconds (05:06:07Z) and the
// wrapped layouts print the fraction (05:06:07.123456789Z), so the stamp alone tells them apart.
// Function, file and line are set at every level, which lets the tests show that only debug and
// trace entries print them.
Record MakeRecord(Level level, std::string message, Fields fields = {}) {
  Record r;
  // 2021-03-04T05:06:07.123456789Z
  r.time = pkg::log::TimePoint(
      std::chrono::sys_days(std::chrono::year(2021) / 3 / 4).time_since_epoch() + 5h + 6min + 7s +
      123456789ns);
  r.level = level;
  r.message = std::move(message);
  r.fields = std::move(fields);
  r.function = "void zelk::Run()";
  r.file = "src/run.cc";
  r.line = 42;
  return r;
}

// The fields are given in key order already, which is the order the layouts write them in. The
// blank in the message makes the key=value forms quote it, while the tidy field values stay bare.
Record ModuleStarted() {
  return MakeRecord(Level::kInfo, "module started",
                    {{"_module", "tolzelkd"}, {"block", "main"}, {"zelk-module", "control-v1"}});
}

// Fills up to the message column of the terminal form: "module started" has 14 characters and gets
// 30 blanks. The comparison matters because the subtraction is unsigned and would wrap to a huge
// count for a text longer than n. It counts bytes, so it suits ASCII texts only.
std::string Pad(std::string_view s, size_t n = 44) {
  return std::string(s) + std::string(n > s.size() ? n - s.size() : 0, ' ');
}
// Gives the start sequence for a colour number, so 32 becomes ESC, "[32m".
std::string Color(int n) { return std::string(1, kEsc) + "[" + std::to_string(n) + "m"; }
const std::string kReset = std::string(1, kEsc) + "[0m";

// Takes `colors` in the positive sense and turns it round for DisableColors, so the case tables
// read like the log_colors setting.
TextFormatter Text(std::string force, bool colors, bool terminal) {
  return TextFormatter(TextFormatter::Options{.ForceFormat = std::move(force),
                                              .DisableColors = !colors,
                                              .terminal = terminal,
                                              .zone = Zone::kUTC});
}

TEST(TextFormatter, TerminalAndKeyValueForms) {
  // Two blanks stand between message and first field: the one added here ends the padded column,
  // and each field then brings its own leading blank. An entry without fields therefore ends in a
  // single blank.
  const std::string head = "[2021-03-04T05:06:07Z] " + Pad("module started") + " ";
  const std::string plain = "INFO" + head + " _module=tolzelkd block=main zelk-module=control-v1\n";
  const std::string colored = Color(32) + "INFO" + kReset + head + " " + Color(32) + "_module" +
                              kReset + "=tolzelkd " + Color(32) + "block" + kReset + "=main " +
                              Color(32) + "zelk-module" + kReset + "=control-v1\n";
  // Here a blank follows each pair instead of preceding it, which is why one stands before the
  // newline.
  const std::string kv =
      "time=\"2021-03-04T05:06:07Z\" level=info msg=\"module started\" _module=tolzelkd "
      "block=main zelk-module=control-v1 \n";
  struct Case {
    std::string force;
    bool colors;
    bool terminal;
    std::string want;
  } cases[] = {
      {"text", true, true, colored},
      {"text", false, true, plain},
      // Colours need a terminal at start, whatever log_colors says.
      {"text", true, false, plain},
      // Any other format: the terminal form on a terminal, else key=value.
      {"other", true, true, colored},
      {"other", false, true, plain},
      {"other", true, false, kv},
      {"", true, false, kv},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(c.force, c.colors, c.terminal).Format(ModuleStarted()), c.want)
        << c.force << " colors=" << c.colors << " terminal=" << c.terminal;
  }
}

// The value 9 lies outside the named levels and checks the fallback: colour 37, "UNKN" in the
// terminal form and "unknown" in key=value. The short text is the upper-case name cut to four
// characters, so "warning" gives "WARN" and "panic" gives "PANI".
TEST(TextFormatter, LevelsAndTheirColours) {
  struct Case {
    Level level;
    int color;
    std::string text;
    std::string name;
  } cases[] = {
      {Level::kPanic, 35, "PANI", "panic"}, {Level::kFatal, 35, "FATA", "fatal"},
      {Level::kError, 31, "ERRO", "error"}, {Level::kWarning, 33, "WARN", "warning"},
      {Level::kInfo, 32, "INFO", "info"},   {Level::kDebug, 34, "DEBU", "debug"},
      {Level::kTrace, 36, "TRAC", "trace"}, {static_cast<Level>(9), 37, "UNKN", "unknown"},
  };
  for (const auto& c : cases) {
    Record r = MakeRecord(c.level, "m");
    EXPECT_EQ(Text("text", true, true).Format(r),
              Color(c.color) + c.text + kReset + "[2021-03-04T05:06:07Z] " + Pad("m") + " \n");
    // Without a forced format and without a terminal the same record takes the key=value form,
    // which has the full lower-case level name and no colours, although colours are switched on.
    EXPECT_EQ(Text("", true, false).Format(r),
              "time=\"2021-03-04T05:06:07Z\" level=" + c.name + " msg=m \n");
  }
}

TEST(TextFormatter, MessagesAndValues) {
  const std::string long_message(50, 'x');
  v::Record rec{"plugin.Key", {{"Name", "cpu"}, {"Version", 2}}};
  // Each field is there for one rule. "a" uses only characters that may stay bare; "f" and "l" are
  // both errors, but only the one with a blank gets quotes; "i" holds a text with a blank and
  // still stays unquoted, because it is a list and not itself a text.
  Fields fields = {
      {"a", "a.b-C9"}, {"b", ""},        {"c", "two words"},
      {"d", "q\"b\\"}, {"e", "ctl\x01"}, {"f", Error("it failed")},
      {"g", nullptr},  {"h", 3},         {"i", v::List{"x y", 2}},
      {"j", rec},      {"k", 1.5},       {"l", Error("ok")},
  };
  // Key=value form: texts and errors quoted unless letters, digits, "-" and "."; others in
  // their %v form.
  EXPECT_EQ(Text("", false, false).Format(MakeRecord(Level::kWarning, "", fields)),
            "time=\"2021-03-04T05:06:07Z\" level=warning a=a.b-C9 b= c=\"two words\" "
            "d=\"q\\\"b\\\\\" e=\"ctl\\x01\" f=\"it failed\" g=<nil> h=3 i=[x y 2] "
            "j={cpu 2} k=1.5 l=ok \n");
  // Terminal form: never quoted, records with field names; a long message is not cut, and
  // padding counts characters, not bytes.
  EXPECT_EQ(Text("text", false, false).Format(MakeRecord(Level::kInfo, long_message, fields)),
            "INFO[2021-03-04T05:06:07Z] " + long_message +
                "  a=a.b-C9 b= c=two words d=q\"b\\ e=ctl\x01 f=it failed g=<nil> h=3 i=[x y 2] "
                "j={Name:cpu Version:2} k=1.5 l=ok\n");
  // The accented letter takes two bytes, so this text has 6 bytes but 5 characters and needs 44 -
  // 5 = 39 blanks. Pad would add only 38, so the blanks are spelled out here.
  EXPECT_EQ(Text("text", false, false).Format(MakeRecord(Level::kInfo, "h\xc3\xa9llo")),
            "INFO[2021-03-04T05:06:07Z] h\xc3\xa9llo" + std::string(39, ' ') + " \n");
}

WrappedTextFormatter Library(bool colored) {
  return WrappedTextFormatter(
      WrappedTextFormatter::Options{.colored = colored, .zone = Zone::kUTC});
}

// Fields are sorted by the name they are printed under. In the error case "msg" and "time" become
// "fields.msg" and "fields.time", so they land between "err" and "n" and not at their old places.
// The nil value is quoted because "<" is outside the bare set.
TEST(WrappedTextFormatter, KeyValueForm) {
  struct Case {
    Record record;
    std::string want;
  } cases[] = {
      {ModuleStarted(),
       "time=\"2021-03-04T05:06:07.123456789Z\" level=info msg=\"module started\" "
       "_module=tolzelkd block=main zelk-module=control-v1 \n"},
      // The caller's place at debug and trace, before the fields.
      {MakeRecord(Level::kDebug, "m", {{"k", "v"}}),
       "time=\"2021-03-04T05:06:07.123456789Z\" level=debug msg=m func=\"void zelk::Run()\" "
       "file=\"src/run.cc:42\" k=v \n"},
      // Empty values are quoted, as is anything outside letters, digits and "-._/@^+"; fields
      // named like the entry's own keys move aside; no message, no "msg".
      {MakeRecord(Level::kError, "",
                  {{"e", ""},
                   {"p", "/a/b_c@d^e+f"},
                   {"q", "a b"},
                   {"n", 7},
                   {"nil", nullptr},
                   {"msg", "x"},
                   {"time", "t"},
                   {"err", Error("bad")}}),
       "time=\"2021-03-04T05:06:07.123456789Z\" level=error e=\"\" err=bad fields.msg=x "
       "fields.time=t n=7 nil=\"<nil>\" p=/a/b_c@d^e+f q=\"a b\" \n"},
      // "func" and "file" fields clash only where the entry writes its own.
      {MakeRecord(Level::kInfo, "m", {{"func", "f"}, {"file", "g"}}),
       "time=\"2021-03-04T05:06:07.123456789Z\" level=info msg=m file=g func=f \n"},
      {MakeRecord(Level::kTrace, "m", {{"func", "f"}}),
       "time=\"2021-03-04T05:06:07.123456789Z\" level=trace msg=m func=\"void zelk::Run()\" "
       "file=\"src/run.cc:42\" fields.func=f \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(Library(false).Format(c.record), c.want);
}

// This form shares the padding and colours of the terminal form but keeps the fraction of the
// second and the quoting rule: the value "a b" is quoted here, while TextFormatter's terminal form
// would print it bare.
TEST(WrappedTextFormatter, ColouredForm) {
  EXPECT_EQ(Library(true).Format(ModuleStarted()),
            Color(32) + "INFO" + kReset + "[2021-03-04T05:06:07.123456789Z] " +
                Pad("module started") + "  " + Color(32) + "_module" + kReset + "=tolzelkd " +
                Color(32) + "block" + kReset + "=main " + Color(32) + "zelk-module" + kReset +
                "=control-v1\n");
  EXPECT_EQ(Library(true).Format(MakeRecord(Level::kWarning, "m", {{"k", "a b"}})),
            Color(33) + "WARN" + kReset + "[2021-03-04T05:06:07.123456789Z] " + Pad("m") + "  " +
                Color(33) + "k" + kReset + "=\"a b\"\n");
}

// The entry's own keys are sorted in among the fields, so "level", "msg" and "time" stand between
// "block" and "zelk-module". The closing newline is a separate ordinary literal, since a raw
// string would keep the backslash as text.
TEST(WrappedJSONFormatter, OneLineAndIndented) {
  WrappedJSONFormatter line(WrappedJSONFormatter::Options{.indent = false, .zone = Zone::kUTC});
  WrappedJSONFormatter indented(WrappedJSONFormatter::Options{.indent = true, .zone = Zone::kUTC});
  EXPECT_EQ(line.Format(ModuleStarted()),
            R"({"_module":"tolzelkd","block":"main","level":"info","msg":"module started",)"
            R"("time":"2021-03-04T05:06:07.123456789Z","zelk-module":"control-v1"})"
            "\n");
  EXPECT_EQ(indented.Format(MakeRecord(Level::kInfo, "a < b", {{"password", "short"}})),
            R"({
  "level": "info",
  "msg": "a \u003c b",
  "password": "\u003credacted\u003e",
  "time": "2021-03-04T05:06:07.123456789Z"
}
)");
}

// Every layout and every level: secret fields are masked, then the text is filtered.
TEST(Redaction, EveryLayoutEveryLevel) {
  const std::string hex36 = "123e4567-e89b-12d3-a456-426614174000";
  // The two JSON entries differ only in log_colors, which selects one line when on and indentation
  // when off. The early layout is included because it writes entries before any configuration has
  // been read.
  std::vector<std::pair<std::string, std::shared_ptr<const pkg::log::Layout>>> layouts = {
      {"text", std::make_shared<TextFormatter>(Text("text", true, true))},
      {"key=value", std::make_shared<TextFormatter>(Text("", true, false))},
      {"logfmt", std::make_shared<WrappedTextFormatter>(Library(false))},
      {"logfmt coloured", std::make_shared<WrappedTextFormatter>(Library(true))},
      {"json", ChooseLayout({.log_format = "json", .log_colors = true, .zone = Zone::kUTC})},
      {"json indented",
       ChooseLayout({.log_format = "json", .log_colors = false, .zone = Zone::kUTC})},
      {"early", EarlyLayout(Zone::kUTC)},
  };
  // The level changes the output as well as its label: WrappedTextFormatter adds the caller's
  // function and file at debug and trace, so those levels take another path through the layout.
  for (int level = 0; level <= 6; level++) {
    // The secrets hide in different places: credentials inside a URL in the message, a token
    // inside the value of a harmless field, a plain password field, a number under a hyphenated
    // mixed-case name, and a key inside a nested map.
    Record r = MakeRecord(static_cast<Level>(level), "dial http://admin:hunter2@db:5432 now",
                          {{"path", "/opt/plugins/token=abcdef"},
                           {"password", "short"},
                           {"Api-Token", 98765},
                           {"id", hex36},
                           {"conf", v::Map{{"secret", "s3"}}}});
    for (const auto& [name, layout] : layouts) {
      std::string out = layout->Format(r);
      // Names the layout and level on failure, as the checks below are shared by all the
      // combinations.
      SCOPED_TRACE(name + " at " + std::string(pkg::log::LevelName(r.level)) + ": " + out);
      for (const char* secret : {"hunter2", "abcdef", "short", "98765", "s3"}) {
        EXPECT_EQ(out.find(secret), std::string::npos) << secret;
      }
      // An id stays readable.
      EXPECT_NE(out.find(hex36), std::string::npos);
      // The JSON layouts must pass this too, so the mark stands here with plain angle brackets,
      // while the mark of a masked field is escaped in JSON. The difference shows that this one is
      // put in after the JSON text has been built.
      EXPECT_NE(out.find("token=<redacted>"), std::string::npos);
      EXPECT_NE(out.find("http://<redacted>@db:5432"), std::string::npos);
      EXPECT_EQ(out.back(), '\n');
    }
  }
}

TEST(ChooseLayout, FromFormatColoursAndTerminals) {
  const std::string kv =
      "time=\"2021-03-04T05:06:07Z\" level=info msg=\"module started\" _module=tolzelkd "
      "block=main zelk-module=control-v1 \n";
  const std::string logfmt =
      "time=\"2021-03-04T05:06:07.123456789Z\" level=info msg=\"module started\" "
      "_module=tolzelkd block=main zelk-module=control-v1 \n";
  const std::string plain = "INFO[2021-03-04T05:06:07Z] " + Pad("module started") +
                            "  _module=tolzelkd block=main zelk-module=control-v1\n";
  const std::string json =
      R"({"_module":"tolzelkd","block":"main","level":"info","msg":"module started",)"
      R"("time":"2021-03-04T05:06:07.123456789Z","zelk-module":"control-v1"})"
      "\n";
  // The two terminal flags are separate since each text layout heeds its own: TextFormatter
  // follows stderr_terminal and WrappedTextFormatter follows output_terminal. Rows with only one
  // of them set catch a mix-up.
  struct Case {
    std::string format;
    bool colors;
    bool stderr_terminal;
    bool output_terminal;
    std::string want_prefix;
  } cases[] = {
      {"text", false, false, false, plain},
      {"text", true, false, true, plain},
      {"text", true, true, false, Color(32) + "INFO" + kReset},
      {"logfmt", true, false, false, logfmt},
      {"logfmt", false, true, true, logfmt},
      // The library layout's colours follow its own output, not standard error at start.
      {"logfmt", true, true, false, logfmt},
      {"logfmt", true, false, true, Color(32) + "INFO" + kReset + "[2021-03-04T05:06:07.1"},
      {"json", true, true, true, json},
      {"JSON", true, false, false, kv},
      {"yaml", true, false, false, kv},
      {"yaml", false, true, false, plain},
  };
  for (const auto& c : cases) {
    auto layout = ChooseLayout({.log_format = c.format,
                                .log_colors = c.colors,
                                .stderr_terminal = c.stderr_terminal,
                                .output_terminal = c.output_terminal,
                                .zone = Zone::kUTC});
    std::string out = layout->Format(ModuleStarted());
    // Only as many characters as the expected text has are compared. Uncoloured rows give a
    // complete line, while coloured ones give just the start, where the level's colour and the
    // form of the time already identify the layout.
    EXPECT_EQ(out.substr(0, c.want_prefix.size()), c.want_prefix)
        << c.format << " colors=" << c.colors << " stderr=" << c.stderr_terminal
        << " output=" << c.output_terminal;
  }
  // Indented JSON when colours are off.
  auto indented = ChooseLayout({.log_format = "json", .log_colors = false, .zone = Zone::kUTC});
  // The 18 characters reach just past the first key, far enough to see the line break and the
  // two-blank indent.
  EXPECT_EQ(indented->Format(ModuleStarted()).substr(0, 18), "{\n  \"_module\": \"to");
}

}  // namespace
}  // namespace zelk::formatters
