#include "plugins/zelk-plugin-collector-haproxy/haproxy/parser/parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/mock/mock.h"

namespace zelk::plugins::haproxy::haproxy::parser {
namespace {

using pkg::value::Sprint;

// A page of `width` columns: the header (the list's names, `rename` applied) and rows given as
// column name to cell.
struct Page {
  size_t width = kStatColumnCount;
  std::map<size_t, std::string> rename = {};
  std::string text = {};

  Page& Header() {
    for (size_t i = 0; i < width; ++i) {
      text += i == 0 ? "# " : ",";
      const auto it = rename.find(i);
      text += it != rename.end() ? it->second
                                 : std::string(i < kStatColumnCount ? statColumns()[i] : "extra");
    }
    text += "\n";
    return *this;
  }
  Page& Row(const std::string& px, const std::string& sv,
            const std::map<std::string, std::string>& cells = {}) {
    text += px + "," + sv;
    for (size_t i = 2; i < width; ++i) {
      text += ",";
      if (i < kStatColumnCount) {
        const auto it = cells.find(std::string(statColumns()[i]));
        if (it != cells.end()) text += it->second;
      }
    }
    text += "\n";
    return *this;
  }
};

// A stream that records its close and can fail after its bytes.
class recordingStream final : public client::Stream {
 public:
  recordingStream(std::string body, bool* closed, bool fail)
      : body_(std::move(body)), closed_(closed), fail_(fail) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ == body_.size()) {
      if (fail_) return Fail("read unix /x: i/o timeout");
      return size_t{0};
    }
    const size_t k = std::min(n, body_.size() - pos_);
    body_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  void Close() override { *closed_ = true; }

 private:
  std::string body_;
  size_t pos_ = 0;
  bool* closed_;
  bool fail_;
};

Result<Data> Read(std::string body, bool fail = false) {
  bool closed = false;
  auto got = ToData(std::make_unique<recordingStream>(std::move(body), &closed, fail));
  EXPECT_TRUE(closed);
  return got;
}

size_t Rows(const Data& d) {
  size_t n = 0;
  for (const auto& [px, services] : d) n += services.size();
  return n;
}

TEST(HaproxyColumns, ListAndTextualSet) {
  EXPECT_EQ(statColumns()[0], "pxname");
  EXPECT_EQ(statColumns()[17], "status");
  EXPECT_EQ(statColumns()[62], "agent_status");
  EXPECT_EQ(statColumns()[83], "wrew");
  EXPECT_EQ(textualColumns().size(), 10u);
  for (std::string_view t : textualColumns()) {
    EXPECT_NE(std::find(statColumns().begin(), statColumns().end(), t), statColumns().end()) << t;
  }
}

TEST(HaproxyToData, HeaderIsComparedRowsAreReadByPosition) {
  auto sink = pkg::log::CaptureForTest();
  Page page{.rename = {{62, "xxxxx"}}};
  page.Header().Row("web", "FRONTEND", {{"scur", "3"}, {"agent_status", "L7OK"}});
  page.text += "\n\n";  // blank lines pass
  page.Row("app", "s1", {{"status", "UP"}});
  auto got = Read(page.text);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Rows(*got), 2u);
  EXPECT_EQ(got->at("web").at("FRONTEND").at("scur"), "3");
  // Read under the list's name at that position, whatever the header says.
  EXPECT_EQ(got->at("web").at("FRONTEND").at("agent_status"), "L7OK");
  EXPECT_FALSE(got->at("web").at("FRONTEND").contains("pxname"));
  EXPECT_EQ(got->at("app").at("s1").size(), kStatColumnCount - 2);
  const auto unknown = sink->WithMessage("Unknown field");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(Sprint(unknown[0].fields.at("field")), "xxxxx");
  EXPECT_EQ(Sprint(unknown[0].fields.at("index")), "62");
  EXPECT_EQ(Sprint(unknown[0].fields.at("fields-count")), "84");
  EXPECT_EQ(unknown[0].level, pkg::log::Level::kWarning);
  EXPECT_EQ(Sprint(unknown[0].fields.at("module")), "haproxy");

  // Without a header the rows are read the same way.
  Page bare;
  bare.Row("app", "s1", {{"status", "DOWN"}});
  auto headless = Read(bare.text);
  ASSERT_TRUE(headless);
  EXPECT_EQ(headless->at("app").at("s1").at("status"), "DOWN");
}

TEST(HaproxyToData, CannedPages) {
  auto sink = pkg::log::CaptureForTest();
  auto v17 = ToData(client::MemoryStream(client::mock::PageV17()));
  ASSERT_TRUE(v17) << v17.error().Text();
  EXPECT_FALSE(client::mock::PageV17().ends_with('\n'));
  EXPECT_EQ(v17->size(), 13u);
  EXPECT_EQ(Rows(*v17), 100u);
  size_t frontends = 0, backends = 0;
  std::set<std::string> statuses;
  for (const auto& [px, services] : *v17) {
    for (const auto& [sv, row] : services) {
      frontends += sv == "FRONTEND";
      backends += sv == "BACKEND";
      EXPECT_EQ(row.at("wrew"), "") << px << "/" << sv;
      EXPECT_EQ(row.at("mode"), "http");
      statuses.insert(row.at("status"));
    }
  }
  EXPECT_EQ(frontends, 6u);
  EXPECT_EQ(backends, 7u);
  EXPECT_TRUE(statuses.contains("OPEN") && statuses.contains("UP") && statuses.contains("DOWN"));
  auto unknown = sink->WithMessage("Unknown field");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(Sprint(unknown[0].fields.at("index")), "83");
  EXPECT_EQ(Sprint(unknown[0].fields.at("field")), "");

  auto sink2 = pkg::log::CaptureForTest();
  auto v15 = ToData(client::MemoryStream(client::mock::PageV1519()));
  ASSERT_TRUE(v15) << v15.error().Text();
  EXPECT_EQ(Rows(*v15), 54u);
  size_t listeners = 0, servers = 0;
  frontends = backends = 0;
  for (const auto& [px, services] : *v15) {
    for (const auto& [sv, row] : services) {
      if (sv == "FRONTEND")
        ++frontends;
      else if (sv == "BACKEND")
        ++backends;
      else if (sv.starts_with("sock-"))
        ++listeners;
      else
        ++servers;
      EXPECT_EQ(row.at("agent_status"), "");
      EXPECT_FALSE(row.contains("agent_code"));
    }
  }
  EXPECT_EQ(frontends, 2u);
  EXPECT_EQ(backends, 22u);
  EXPECT_EQ(servers, 26u);
  EXPECT_EQ(listeners, 4u);
  unknown = sink2->WithMessage("Unknown field");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(Sprint(unknown[0].fields.at("index")), "62");
}

TEST(HaproxyToData, WiderPagesBadRecordsAndRepeats) {
  auto sink = pkg::log::CaptureForTest();
  Page wide{.width = 86};
  wide.Header().Row("web", "FRONTEND", {{"wrew", "7"}});
  auto got = Read(wide.text);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->at("web").at("FRONTEND").at("wrew"), "7");
  const auto many = sink->WithMessage("Too many CSV fields (newer HAProxy version?)");
  ASSERT_EQ(many.size(), 1u);
  EXPECT_EQ(Sprint(many[0].fields.at("fields_count")), "84");
  EXPECT_EQ(Sprint(many[0].fields.at("line_length")), "86");
  EXPECT_EQ(Sprint(many[0].fields.at("fields_delta")), "[extra extra]");
  EXPECT_TRUE(sink->WithMessage("Unknown field").empty());

  // A row wider than the header costs only itself; a repeated row is warned about and skipped.
  Page page;
  page.Header().Row("a", "s1", {{"scur", "1"}});
  page.text += "a,s2,too,many" + std::string(kStatColumnCount, ',') + "\n";
  page.Row("a", "s1", {{"scur", "9"}}).Row("b", "s1", {{"scur", "2"}});
  got = Read(page.text);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Rows(*got), 2u);
  EXPECT_EQ(got->at("a").at("s1").at("scur"), "1");
  EXPECT_EQ(got->at("b").at("s1").at("scur"), "2");
  EXPECT_EQ(sink->WithMessage("Can't read CSV").size(), 1u);
  const auto repeated = sink->WithMessage("Data already filled for px/sv, skipping");
  ASSERT_EQ(repeated.size(), 1u);
  EXPECT_EQ(Sprint(repeated[0].fields.at("px")), "a");
  EXPECT_EQ(Sprint(repeated[0].fields.at("sv")), "s1");
}

TEST(HaproxyToData, EndsAndFailures) {
  auto sink = pkg::log::CaptureForTest();
  auto empty = Read("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto text = Read("Service Unavailable\nplease retry\n");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Text(), "invalid line");
  // A lone "#" names an empty first column.
  auto hash = Read("#,svname\na,b\n");
  ASSERT_TRUE(hash) << hash.error().Text();
  EXPECT_TRUE(hash->at("a").at("b").empty());
  const auto unknown = sink->WithMessage("Unknown field");
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(Sprint(unknown[0].fields.at("index")), "0");
  auto failed = Read("# pxname,svname\na,b\n", true);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "read unix /x: i/o timeout");
  EXPECT_EQ(sink->WithMessage("Unexpected error while reading CSV").size(), 1u);
}

// ForMetric

plugin::Metric Request(std::string px, std::string sv, std::string field) {
  plugin::Metric m;
  m.Namespace =
      plugin::NewNamespace({"haproxy", "*", std::move(px), std::move(sv), std::move(field)});
  m.Version = 3;
  m.Unit = "u";
  m.Tags = {{"site", "lab"}, {"status", "mine"}};
  return m;
}

Data Table() {
  Data d;
  d["app"]["srv"] = {{"status", "UP 2/3"},
                     {"check_status", "* L4OK"},
                     {"scur", "12"},
                     {"lastsess", "-1"},
                     {"qcur", ""},
                     {"mode", "tcp"},
                     {"hanafail", "0"},
                     {"check_desc", "Layer4 check passed"},
                     {"agent_status", "L7STS"}};
  d["app"]["BACKEND"] = {{"status", "UP"}, {"scur", "4"}, {"mode", "http"}};
  d["web"]["FRONTEND"] = {{"status", "OPEN"}, {"scur", "1"}, {"check_status", "L7OKC"}};
  return d;
}

std::map<std::string, plugin::Metric> ByName(const std::vector<plugin::Metric>& ms) {
  std::map<std::string, plugin::Metric> out;
  for (const auto& m : ms) out.emplace(m.Namespace.String(), m);
  return out;
}

TEST(HaproxyForMetric, Cells) {
  struct Case {
    std::string px, sv, field;
    std::optional<plugin::Data> want;  // none: no metric
    std::string tag;                   // the column's automatic tag, or none
  };
  const std::vector<Case> cases = {
      {"app", "BACKEND", "status", int64_t{5}, "up"},
      {"app", "srv", "status", int64_t{5}, "up_2_3"},
      {"web", "FRONTEND", "status", int64_t{4}, "open"},
      {"app", "srv", "check_status", int64_t{3}, "*_l4ok"},
      {"web", "FRONTEND", "check_status", int64_t{10}, "l7okc"},
      {"app", "srv", "mode", int64_t{3}, "tcp"},
      {"app", "BACKEND", "mode", int64_t{2}, "http"},
      {"app", "srv", "agent_status", int64_t{7}, "l7sts"},
      {"app", "srv", "scur", 12.0, ""},
      {"app", "srv", "lastsess", -1.0, ""},
      {"app", "srv", "qcur", std::nullopt, ""},        // empty cell
      {"app", "srv", "wrew", std::nullopt, ""},        // the row lacks it
      {"app", "srv", "check_desc", std::nullopt, ""},  // textual
      {"nope", "srv", "scur", std::nullopt, ""},       // no such proxy
      {"app", "nope", "scur", std::nullopt, ""},       // no such service
  };
  const Data table = Table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.px + "/" + c.sv + "/" + c.field);
    auto got = ForMetric(table, Request(c.px, c.sv, c.field));
    ASSERT_TRUE(got) << got.error().Text();
    if (!c.want) {
      EXPECT_TRUE(got->empty());
      continue;
    }
    ASSERT_EQ(got->size(), 1u);
    const plugin::Metric& m = (*got)[0];
    EXPECT_EQ(m.Data, *c.want) << m.Data.TypeName() << " " << m.Data.Text();
    EXPECT_EQ(m.Namespace.Strings(),
              (std::vector<std::string>{"haproxy", "*", c.px, c.sv, c.field}));
    EXPECT_EQ(m.Version, 3);
    EXPECT_EQ(m.Unit, "u");
    EXPECT_EQ(m.Tags.at("site"), "lab");
    EXPECT_NE(m.Timestamp, plugin::kZeroTime);
    if (!c.tag.empty()) {
      EXPECT_EQ(m.Tags.at(c.field), c.tag);
    } else {
      EXPECT_FALSE(m.Tags.contains(c.field));
    }
  }
  // The automatic tag wins over the request's own.
  auto status = ForMetric(table, Request("app", "BACKEND", "status"));
  EXPECT_EQ((*status)[0].Tags.at("status"), "up");
}

TEST(HaproxyForMetric, UnmappedCellsAreLoggedWhereTheyAre) {
  auto sink = pkg::log::CaptureForTest();
  Data d;
  d["app"]["s"] = {{"status", "no check"}, {"mode", "DRAIN"}};
  for (const char* field : {"status", "mode"}) {
    auto got = ForMetric(d, Request("app", "s", field));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->empty());
  }
  std::vector<std::string> errors;
  for (const auto& r : sink->WithMessage("")) {
    if (r.fields.contains("error") && r.level == pkg::log::Level::kInfo) {
      errors.push_back(Sprint(r.fields.at("error")));
    }
  }
  EXPECT_EQ(errors, (std::vector<std::string>{"unknown value no check", "unknown value DRAIN"}));
  EXPECT_TRUE(sink->Contains("Skipping textual metric") == false);
  auto textual = ForMetric(d, Request("app", "s", "check_desc"));
  ASSERT_TRUE(textual);
  EXPECT_TRUE(sink->Contains("Skipping textual metric"));
}

TEST(HaproxyForMetric, WildcardsAndErrors) {
  auto sink = pkg::log::CaptureForTest();
  const Data table = Table();
  // Every column of a server row: the numbers, the mapped columns and the numeric cells of
  // textual columns (hanafail); the other texts are logged.
  auto row = ForMetric(table, Request("app", "srv", "*"));
  ASSERT_TRUE(row) << row.error().Text();
  const auto names = ByName(*row);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_TRUE(names.contains("/haproxy/*/app/srv/hanafail"));
  EXPECT_FALSE(names.contains("/haproxy/*/app/srv/check_desc"));
  EXPECT_TRUE(sink->WithMessage("").size() >= 1);
  bool unhandled = false;
  for (const auto& r : sink->WithMessage("")) {
    if (r.fields.contains("error") && Sprint(r.fields.at("error")) == "unhandled non-numeric field")
      unhandled = Sprint(r.fields.at("function")) == "forMetricsAtSv";
  }
  EXPECT_TRUE(unhandled);

  auto scur = ForMetric(table, Request("*", "*", "scur"));
  ASSERT_TRUE(scur);
  EXPECT_EQ(ByName(*scur).size(), 3u);
  auto all = ForMetric(table, Request("*", "*", "*"));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 7u + 3u + 3u);

  plugin::Metric four;
  four.Namespace = plugin::NewNamespace({"haproxy", "*", "app", "srv"});
  EXPECT_EQ(ForMetric(table, four).error().Text(), "invalid metric: /haproxy/*/app/srv");
  EXPECT_EQ(ForMetric(Data{}, Request("*", "*", "scur")).error().Text(), "no data");
  EXPECT_EQ(ForMetric(table, Request("", "*", "scur")).error().Text(), "empty px");
  // Errors below a proxy cost only what they name.
  auto empty_sv = ForMetric(table, Request("app", "", "scur"));
  ASSERT_TRUE(empty_sv);
  EXPECT_TRUE(empty_sv->empty());
}

}  // namespace
}  // namespace zelk::plugins::haproxy::haproxy::parser
